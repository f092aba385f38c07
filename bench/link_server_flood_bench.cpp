// What hostile clients can make a link server hold (goal: a bound that
// does not grow with the flood): the peak memory of the serving process
// while another process floods it, and whether an ordinary client is still
// answered afterwards. Floods: 300,000 gets without reading a reply; three
// 300 MB frames; 2,000 clients that subscribe to streams and leave; one
// endless pooled write. Run it inside a network namespace
// (tools/run-in-netns.sh).
#include <arpa/inet.h>
#include <czmq.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "SimTransports.h"
#include "aLink.h"
#include "aServer.h"
#include "aTime.h"

// Declared here so posix_spawn below can pass this process's environment to each flooding child.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAddress = 2;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// The second byte counts the three bytes after it, the same layout as the other packets built in
// this file.
const Bytes kGet = {kAddress, 3, 3, 0x48, 0};

void Send(zsock_t* socket, const Bytes& bytes) {
  zframe_t* frame = zframe_new(bytes.data(), bytes.size());
  zframe_send(&frame, socket, 0);
}

zsock_t* Connect(const std::string& port) {
  zsock_t* socket = zsock_new(ZMQ_DEALER);
  // A high-water mark of 0 means no limit, so the flooding side queues every frame instead of
  // dropping or blocking once the server stops reading.
  zsock_set_sndhwm(socket, 0);
  zsock_connect(socket, "tcp://127.0.0.1:%s", port.c_str());
  return socket;
}

// The flooding process.
int Flood(const std::string& kind, const std::string& port) {
  if (kind == "gets") {
    zsock_t* socket = Connect(port);
    for (int i = 0; i < 300000; ++i) Send(socket, kGet);
    aTime_MSSleep(3000);
    zsock_destroy(&socket);
  } else if (kind == "frames") {
    for (int i = 0; i < 3; ++i) {
      zsock_t* socket = Connect(port);
      // 300u << 20 is 314,572,800 bytes in a single frame.
      Send(socket, Bytes(300u << 20, 0x41));
      aTime_MSSleep(1000);
      zsock_destroy(&socket);
    }
  } else if (kind == "ghosts") {
    const Bytes enable = {kAddress, 7, 93, 0x81, 0, kAddress, 3, 12, 0};
    for (int i = 0; i < 2000; ++i) {
      zsock_t* socket = Connect(port);
      Send(socket, enable);
      aTime_MSSleep(1);
      zsock_destroy(&socket);
    }
  } else if (kind == "pool") {
    zsock_t* socket = Connect(port);
    for (int i = 0; i < 1000000; ++i) {
      // Length 28 counts the 3 bytes here, 24 'p' bytes and the closing byte.
      Bytes packet = {kAddress, 28, 3, 0xA0, 0};
      packet.insert(packet.end(), 24, 'p');
      // The closing byte keeps 0x80 set and cycles its low seven bits, e.g. i = 130 gives 0x82.
      packet.push_back(static_cast<uint8_t>(0x80 | (i & 0x7F)));
      Send(socket, packet);
    }
    aTime_MSSleep(3000);
    zsock_destroy(&socket);
  }
  return 0;
}

// Parses the number after a matching prefix; stol skips the spaces and stops at " kB", and -1
// means the field was not found.
long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
  return -1;
}

// Writing 5 to clear_refs resets VmHWM to the current resident size, so each flood's peak is
// measured from its own start.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool Answered(uint16_t port) {
  zsock_t* socket = Connect(std::to_string(port));
  Send(socket, kGet);
  zpoller_t* poller = zpoller_new(socket, nullptr);
  // True only if some reply arrives within 5 s; a late answer counts as none.
  const bool answered = zpoller_wait(poller, 5000) == socket;
  zpoller_destroy(&poller);
  zsock_destroy(&socket);
  return answered;
}

}  // namespace

int main(int argc, char** argv) {
  // The same binary, started again with these arguments, is the flooding process.
  if (argc == 4 && strcmp(argv[1], "--flood") == 0) return Flood(argv[2], argv[3]);
  sim::ModuleConfig config;
  config.address = kAddress;
  auto module = std::make_shared<sim::Module>(config);
  sim::TcpTransport tcp(module, "127.0.0.1", 0);
  if (!tcp.Start()) return 1;
  aLinkRef device = aLink_CreateTCPIP(config.serial, kLoopback, tcp.port());
  // The server lives in this process, so /proc/self reports its memory.
  aServer* server = aServer_Create(static_cast<int>(device), 0, true);
  uint16_t port = 0;
  if (!server || aServer_Start(server) != aErrNone || aServer_GetPort(server, &port) != aErrNone) return 1;
  const std::string port_text = std::to_string(port);
  printf("serving process: %ld KiB resident before the floods\n", StatusKiB("VmRSS:"));
  printf("%-50s %16s %10s\n", "flood", "peak growth KiB", "answered");
  const struct {
    const char* kind;
    const char* what;
  } floods[] = {
      {"gets", "300,000 gets, no reply read"},
      {"frames", "three 300 MB frames"},
      {"ghosts", "2,000 clients subscribe and leave"},
      {"pool", "one pooled write of 1,000,000 packets"},
  };
  for (const auto& flood : floods) {
    ResetPeak();
    const long before = StatusKiB("VmHWM:");
    char* args[] = {argv[0], const_cast<char*>("--flood"), const_cast<char*>(flood.kind),
                    const_cast<char*>(port_text.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, args, environ) != 0) return 1;
    int status = 0;
    // Waiting for the child to exit, then 500 ms more, lets the server take in what is still in
    // flight before the peak is read.
    waitpid(pid, &status, 0);
    aTime_MSSleep(500);
    // Growth is the new peak minus the peak just after the reset.
    printf("%-50s %16ld %10s\n", flood.what, StatusKiB("VmHWM:") - before, Answered(port) ? "yes" : "NO");
  }
  aServer_Destroy(&server);
  aLink_Destroy(&device);
  tcp.Stop();
  return 0;
}
