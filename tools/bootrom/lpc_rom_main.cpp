// helmspire-lpc-rom [--baud N] [--erase-ms N] [--erase-ms-per-sector N] [--copy-ms N] [--id W0,W1,W2,W3]
//                   [--resend N] [--silent-after C] [--code C=N]
//                   [--flash-out FILE] [--record FILE]
// A simulated LPC17xx ISP boot ROM on a pseudo-terminal. Prints "pty PATH"
// once it listens; on SIGINT or SIGTERM writes the flash image and the
// commands received, when asked to, and ends. --baud paces the line at a
// real 8N1 rate (0, the default: no pacing); --erase-ms, --erase-ms-per-sector
// and --copy-ms are the flash's busy time per erase command, per sector
// erased and per 256 bytes copied.
#include <signal.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "LpcUartRom.h"

namespace {

int usage(const char* program) {
  fprintf(stderr,
          "usage: %s [--baud N] [--erase-ms N] [--erase-ms-per-sector N] [--copy-ms N] [--id W0,W1,W2,W3]\n"
          "          [--resend N]\n"
          "          [--silent-after C] [--code C=N] [--flash-out FILE] [--record FILE]\n",
          program);
  return 2;
}

bool parse_id(const std::string& text, std::array<uint32_t, 4>* id) {
  return sscanf(text.c_str(), "%x,%x,%x,%x", &(*id)[0], &(*id)[1], &(*id)[2], &(*id)[3]) == 4;
}

}  // namespace

int main(int argc, char** argv) {
  bootrom::LpcIspOptions options;
  uint32_t baud = 0;
  std::string flash_out, record;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    const std::string value = argv[++i];
    if (option == "--baud") baud = static_cast<uint32_t>(std::stoul(value));
    else if (option == "--erase-ms") options.erase_ms = std::stoi(value);
    else if (option == "--erase-ms-per-sector") options.erase_ms_per_sector = std::stoi(value);
    else if (option == "--copy-ms") options.copy_ms_per_256 = std::stoi(value);
    else if (option == "--resend") options.resend_from = std::stoi(value);
    else if (option == "--silent-after" && value.size() == 1) options.silent_after = value[0];
    else if (option == "--code" && value.size() > 2 && value[1] == '=') options.forced_codes[value[0]] = std::stoi(value.substr(2));
    else if (option == "--id" && parse_id(value, &options.device_id)) continue;
    else if (option == "--flash-out") flash_out = value;
    else if (option == "--record") record = value;
    else return usage(argv[0]);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  bootrom::LpcUartRom rom(options, baud);
  if (!rom.Open()) {
    fprintf(stderr, "helmspire-lpc-rom: cannot open a pseudo-terminal\n");
    return 1;
  }
  printf("pty %s\n", rom.path().c_str());
  fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  rom.Stop();
  if (!flash_out.empty() && !rom.rom().WriteFlash(flash_out)) return 1;
  if (!record.empty() && !rom.rom().WriteRecord(record)) return 1;
  return 0;
}
