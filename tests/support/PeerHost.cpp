/*
 * Starts the peer script with the simulator, config, dump flag and prefix, and collects its
 * standard output until enough report lines arrive. Stop later ends it with SIGTERM so it writes
 * its dumps. FlashInDump then reads one flash segment back out of such a dump file.
 */
#include "PeerHost.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testsupport {

namespace {

constexpr int kStartMs = 10000;
constexpr int kStopPolls = 100;
constexpr int kStopPollMs = 100;

int newlines(const std::string& text) {
  int count = 0;
  for (char c : text) count += c == '\n';
  return count;
}

}  // namespace

PeerHost::PeerHost(const std::string& peer_script, const std::string& simulator, const std::string& config,
                   const std::string& dump_prefix, int lines) {
  int out[2];
  // pid_ stays -1 here, so Stop and the destructor do nothing.
  if (pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string script = peer_script, sim = simulator, conf = config, flag = "--dump-on-exit", prefix = dump_prefix;
  char* argv[] = {script.data(), sim.data(), conf.data(), flag.data(), prefix.data(), nullptr};
  if (posix_spawn(&pid_, script.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets read return end-of-file once the child's copy is gone,
  // including when the spawn failed.
  close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  while (newlines(output_) < lines) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    output_.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
}

PeerHost::~PeerHost() { Stop(); }

void PeerHost::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waits up to 100 polls of 100 ms, about 10 s, for the child to exit; pid_ is cleared either
  // way, so a second Stop does nothing.
  for (int i = 0; i < kStopPolls && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(kStopPollMs * 1000);
  pid_ = -1;
}

std::vector<uint8_t> FlashInDump(const std::string& dump_path, uint32_t address) {
  std::ifstream in(dump_path);
  std::string kind, where;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    fields >> kind >> where;
    // The address token keeps its colon, where stoul stops: "flash 1000: 0A FF" matches 0x1000 and
    // yields {0x0A, 0xFF}, and the first matching line wins.
    if (kind != "flash" || std::stoul(where, nullptr, 16) != address) continue;
    std::vector<uint8_t> bytes;
    for (std::string hex; fields >> hex;) bytes.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
    return bytes;
  }
  return {};
}

}  // namespace testsupport
