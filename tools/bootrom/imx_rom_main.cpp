// helmspire-imx-rom [--baud N] [--fuses LOW,HIGH] [--silent] [--completion WORD] [--stray-after N]
//                   [--length-delta N]
// A simulated i.MX boot ROM speaking the serial download protocol on a
// pseudo-terminal. Prints "pty PATH" once it listens, "jump 0xADDRESS" when
// it starts a written image, and ends on SIGINT or SIGTERM. --baud paces
// the line at a real 8N1 rate (0, the default: no pacing).
#include <signal.h>

#include <cstdio>
#include <string>

#include "SdpRomLinks.h"

namespace {

int usage(const char* program) {
  fprintf(stderr,
          "usage: %s [--baud N] [--fuses LOW,HIGH] [--silent] [--completion WORD] [--stray-after N]\n"
          "          [--length-delta N]\n",
          program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bootrom::SdpRomOptions options;
  uint32_t baud = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--silent") {
      options.silent = true;
      continue;
    }
    if (i + 1 >= argc) return usage(argv[0]);
    const std::string value = argv[++i];
    if (option == "--baud") baud = static_cast<uint32_t>(std::stoul(value));
    else if (option == "--fuses" && sscanf(value.c_str(), "%x,%x", &options.fuse_low, &options.fuse_high) == 2) continue;
    else if (option == "--completion") options.completion_word = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    else if (option == "--stray-after") options.stray_after_bytes = std::stoi(value);
    else if (option == "--length-delta") options.status_length_delta = std::stoi(value);
    else return usage(argv[0]);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  bootrom::SdpUartRom rom(options, baud);
  rom.rom().OnJump([](uint32_t address) {
    printf("jump 0x%08X\n", address);
    fflush(stdout);
  });
  if (!rom.Open()) {
    fprintf(stderr, "helmspire-imx-rom: cannot open a pseudo-terminal\n");
    return 1;
  }
  printf("pty %s\n", rom.path().c_str());
  fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
