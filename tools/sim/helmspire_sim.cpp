// helmspire-sim CONFIG [--dump-on-exit PREFIX]
// Serves the simulated modules of CONFIG (see SimConfig.h) until SIGINT or
// SIGTERM, printing one line per module: "SERIAL tcp 127.0.0.1:PORT",
// "SERIAL serial /dev/pts/N" or "SERIAL usb"; then, for a module shared
// through a link server, "SERIAL served ADDRESS:PORT". Modules on USB need
// the process to run under umockdev-wrapper.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FakeUsb.h"
#include "SimConfig.h"
#include "SimTransports.h"
#include "aLink.h"

namespace {

// What must stay alive for one module until exit; only one of the three transports is set, the one
// its setup names.
struct Running {
  std::shared_ptr<sim::Module> module;
  std::unique_ptr<sim::TcpTransport> tcp;
  std::unique_ptr<sim::SerialTransport> serial;
  std::unique_ptr<sim::UsbTransport> usb;
  aLinkRef served = 0;  // this process's client link of the link server
};

// Opens the module over its own TCP port and serves it on `address`.
bool serve(Running& r, const sim::ModuleSetup& setup, const char* serial) {
  in_addr interface{};
  // The link server address must be dotted IPv4 text; anything else fails before any link is made.
  if (inet_pton(AF_INET, setup.link_server.c_str(), &interface) != 1) return false;
  // The device link connects back to this module's own TCP port on loopback.
  aLinkRef device = aLink_CreateTCPIP(setup.config.serial, htonl(INADDR_LOOPBACK), r.tcp->port());
  if (!device) return false;
  uint16_t port = 0;
  uint32_t used = interface.s_addr;
  // local is true only when the server address is loopback.
  const bool local = interface.s_addr == htonl(INADDR_LOOPBACK);
  aLink_SetServerPlainText(setup.link_server_plain);
  // With keys configured, the allowed list is read from the keys path plus ".allowed"; with no
  // keys the curve setup is skipped.
  const std::string allowed = setup.link_server_keys + ".allowed";
  if (!setup.link_server_keys.empty() &&
      aLink_SetServerCurve(setup.link_server_keys.c_str(), allowed.c_str()) != aErrNone) {
    aLink_Destroy(&device);
    return false;
  }
  r.served = aLink_CreateServer(device, &port, &used, local);
  if (!r.served) {
    aLink_Destroy(&device);
    return false;
  }
  // port holds what aLink_CreateServer wrote into it.
  printf("%s served %s:%u\n", serial, setup.link_server.c_str(), port);
  return true;
}

std::shared_ptr<sim::Module> make_module(const sim::ModuleSetup& setup) {
  auto module = std::make_shared<sim::Module>(setup.config);
  module->SetFaults(setup.faults);
  // Sub-modules are built the same way, recursively, so modules behind modules get their faults
  // too.
  for (const sim::ModuleSetup& behind : setup.behind) module->AddSubModule(make_module(behind));
  return module;
}

}  // namespace

int main(int argc, char** argv) {
  // Two or four arguments; with four, the fourth is taken as the dump prefix.
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: %s CONFIG [--dump-on-exit PREFIX]\n", argv[0]);
    return 2;
  }
  std::vector<sim::ModuleSetup> setups;
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    setups = sim::ParseSimConfig(in);
  } catch (const std::exception& e) {
    fprintf(stderr, "helmspire-sim: %s\n", e.what());
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking SIGINT and SIGTERM before any transport thread starts makes every thread inherit the
  // mask, so the signals wait for sigwait below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<fakeusb::FakeUsbBus> bus;
  std::vector<Running> running;
  for (const sim::ModuleSetup& setup : setups) {
    Running r{make_module(setup), nullptr, nullptr, nullptr};
    char serial[9];
    snprintf(serial, sizeof serial, "%08X", setup.config.serial);
    if (setup.transport == "tcp") {
      r.tcp = std::make_unique<sim::TcpTransport>(r.module, setup.listen, setup.tcp_port);
      if (!r.tcp->Start()) {
        fprintf(stderr, "helmspire-sim: cannot listen on %s:%u\n", setup.listen.c_str(), setup.tcp_port);
        // Any start failure exits with 1; transports already running are stopped by their
        // destructors.
        return 1;
      }
      if (setup.discovery && !r.tcp->StartDiscoveryResponder()) {
        fprintf(stderr, "helmspire-sim: cannot answer discovery requests\n");
        return 1;
      }
      printf("%s tcp %s:%u\n", serial, setup.listen.c_str(), r.tcp->port());
      if (!setup.link_server.empty() && !serve(r, setup, serial)) {
        fprintf(stderr, "helmspire-sim: cannot serve %s on %s\n", serial, setup.link_server.c_str());
        return 1;
      }
    } else if (setup.transport == "serial") {
      r.serial = std::make_unique<sim::SerialTransport>(r.module);
      if (!r.serial->Start()) return 1;
      printf("%s serial %s\n", serial, r.serial->path().c_str());
    } else {
      // One fake bus, created with the first USB module, serves all of them.
      if (!bus) bus = std::make_unique<fakeusb::FakeUsbBus>();
      r.usb = std::make_unique<sim::UsbTransport>(r.module, *bus, HELMSPIRE_VENDOR_ID);
      r.usb->Start();
      printf("%s usb\n", serial);
    }
    running.push_back(std::move(r));
  }
  // Lines are flushed once every module is up, so a reader of stdout gets the list only when all
  // modules are serving.
  fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  if (argc == 4)
    for (Running& r : running) {
      char path[4200];
      // Example: prefix out/ and serial 0x40F5849A dump to out/40F5849A.dump.
      snprintf(path, sizeof path, "%s%08X.dump", argv[3], r.module->Config().serial);
      r.module->DumpToFile(path);
    }
  // Served links are destroyed here; the transports stop in their destructors as running goes out
  // of scope.
  for (Running& r : running)
    if (r.served) aLink_Destroy(&r.served);
  return 0;
}
