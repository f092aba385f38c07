// helmspire-update-server --dir DIR [--port N] [--fail OP=KIND]...
// Serves the update server's endpoint on 127.0.0.1 from DIR until it gets
// SIGINT or SIGTERM. KIND: status500, notok, truncated, notbase64, stall.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "UpdateServer.h"

namespace {

int usage(const char* program) {
  fprintf(stderr, "usage: %s --dir DIR [--port N] [--fail OP=KIND]...\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory;
  int port = 0;
  std::vector<std::pair<std::string, UpdateServer::Fault>> faults;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Every option takes a value, so an option in the last position is a usage error, with exit
    // status 2.
    if (i + 1 >= argc) return usage(argv[0]);
    const std::string value = argv[++i];
    if (option == "--dir") {
      directory = value;
    } else if (option == "--port") {
      port = std::stoi(value);
    } else if (option == "--fail") {
      // Everything before the first '=' names the op and the rest must name a fault, as in
      // "bird=truncated".
      const size_t equals = value.find('=');
      UpdateServer::Fault fault;
      if (equals == std::string::npos ||
          !UpdateServer::ParseFault(value.substr(equals + 1), &fault))
        return usage(argv[0]);
      faults.emplace_back(value.substr(0, equals), fault);
    } else {
      return usage(argv[0]);
    }
  }
  if (directory.empty()) return usage(argv[0]);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads created later inherit this mask, so neither signal can end the process in another
  // thread; both stay pending until sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  UpdateServer server(directory);
  for (const auto& [op, fault] : faults) server.SetFault(op, fault);
  server.SetRequestLog(stderr);
  const int bound = server.Start(port);
  if (bound < 0) {
    fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  printf("helmspire-update-server listening on 127.0.0.1:%d\n", bound);
  // Flushes so that a parent reading stdout through a pipe sees the bound port at once.
  fflush(stdout);
  int received = 0;
  // Blocks until SIGINT or SIGTERM arrives, then stops the server before exiting with 0.
  sigwait(&signals, &received);
  server.Stop();
  return 0;
}
