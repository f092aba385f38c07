/*
 * Writes the usage text to standard error from tables of entries. Each entry prints its option
 * left-aligned in 25 columns, then "- " and its first line of text; further lines are indented by
 * kIndent so they start under that first line's text. _display_usage builds the text in layers:
 * the short form always, then the parameters and commands, the extended options when asked for,
 * and the samples. The log-mask entry lists kLogPackageNames in groups, with a blank line between
 * groups.
 */
#include "Usage.h"

#include <cstdio>
#include <initializer_list>

#include "Log.h"
#include "ServerDefaults.h"

namespace {

// Each entry is one option and its lines of text. When blank_after is set, an empty line follows
// the entry. The entries are built and printed within a single print_section call.
struct UsageEntry {
  const char* option;
  std::initializer_list<const char*> lines;
  bool blank_after;
};

// 32 = 5 leading spaces + the 25-column option field + "- ", so a continuation line starts in the
// same column as the first line's text.
constexpr const char* kIndent = "                                ";  // 32

// An entry with no lines prints nothing, not even its option; blank_after still adds its empty
// line.
void print_entry(const UsageEntry& entry) {
  bool first = true;
  for (const char* line : entry.lines) {
    if (first)
      fprintf(stderr, "     %-25s- %s\n", entry.option, line);
    else
      fprintf(stderr, "%s%s\n", kIndent, line);
    first = false;
  }
  if (entry.blank_after) fputs("\n", stderr);
}

void print_section(const char* header, std::initializer_list<UsageEntry> entries) {
  fprintf(stderr, "%s\n", header);
  for (const UsageEntry& entry : entries) print_entry(entry);
}

// Printed on every call to _display_usage, full or not.
void print_short_usage() {
  fputs(
      "\n"
      "Application Usage:\n"
      "Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
      "    [-d serial_num]\n"
      "    [-t transport] [-r router_serial]\n"
      "    [-s serial_port] [-o baud_rate]\n"
      "\n"
      "  Helmspire Update and Maintenance Application\n"
      "    -H -h or --help for full usage information.\n"
      "\n"
      "\n",
      stderr);
}

// The parameters section and the commands section are separated by one empty line, and one more
// ends them both.
void print_parameters_and_commands() {
  print_section(
      "  Parameters to commands:",
      {
          {"-i <tolvenar_directory>",
           {"The Tolvenar directory used for storage of ",
            "firmware files. [Default: ~/.tolvenar ]."},
           false},
          {"-b <build number>",
           {"Build version of the firmware to transfer.",
            "[Default: latest version available]."},
           false},
          {"-d <device>",
           {"Device serial number of the device to access; with",
            "-G and -U also several, comma-separated, or all."},
           false},
          {"-j <count>", {"modules updated at once with several or all", "[Default: all, up to 8]."}, false},
          {"-t <transport type>",
           {"communications method [USB,TCP,RECOVER].", "NETWORK: the modules link servers share."},
           false},
          {"-f <bird file>", {"Firmware file to be transferred to device."}, false},
          {"-r <router serial>", {"indirect connection through router device"}, false},
          {"-s <serial port>", {"name of serial port to use for recovery"}, false},
          {"-o <baud rate>",
           {"baud rate for serial port (2400, 4800, 9600,",
            "19200, 38400, 57600, 115200, 230400)"},
           false},
          {"--json", {"print one JSON document instead of the table", "(with -D, -B, -L, -N, -C and -I)."}, false},
          {"--server-cert <file>", {"with -t NETWORK: the link servers' public", "certificate, for servers with keys."}, false},
          {"--client-cert <file>", {"with -t NETWORK: this host's certificate", "(with its secret key)."}, false},
      });
  fputs("\n", stderr);
  print_section(
      "  Commands:",
      {
          {"-B", {"list the Builds available for given device."}, true},
          {"-L", {"list the local Builds available for given device."}, true},
          {"-D", {"Discover devices that are currently connected."}, true},
          {"-G",
           {"Get build file from the Tolvenar server and",
            "store on local machine for download to device.",
            "Must specify a specific device [\"-d\" option].",
            "Default is to obtain the latest build for the",
            "given device, override with \"-b\" option."},
           true},
          {"-U",
           {"Update the firmware on device specified.",
            "Must specify a specific device [\"-d\" option].",
            "Default is to download the latest build for the",
            "given device, override with \"-b\" option or",
            "specify specific BIRD file using \"-f\" option."},
           false},
          {"-J", {"Get a JWT containing the devices software features"}, false},
          {"-H or -h", {"Display extended usage information."}, false},
      });
  fputs("\n", stderr);
}

// The first entry is read before the loop, so the table must hold at least one package. group
// starts at the first entry's group, so there is no blank line before the first name. After that,
// each change of group from one entry to the next adds exactly one empty line.
void print_log_packages() {
  fprintf(stderr, "     %-25s- %s\n", "-X <BIT_MASK>", "Bitmask for Logging");
  int group = kLogPackageNames[0].group;
  for (unsigned i = 0; i < kLogPackageNameCount; ++i) {
    const LogPackageName& package = kLogPackageNames[i];
    if (package.group != group) fputs("\n", stderr);
    group = package.group;
    // Each name is padded to 20 columns, then its bit is printed as eight hex digits, all indented
    // under the -X entry's text.
    fprintf(stderr, "%s%-20s0x%08X\n", kIndent, package.name, package.bit);
  }
  fputs("\n", stderr);
}

// -C is printed after the log-mask list, on its own and outside the extended commands section.
void print_extended() {
  print_section(
      "  Extended Parameters:",
      {
          {"-e", {"echoing of bytes enabled during recovery."}, true},
          {"-m", {"Attemps to use UEIBytes for faster loading"}, false},
          {"-l 'log message'", {"message to place in device history log"}, false},
          {"-k <filename>",
           {"log messages written into given filename", "Default:[APP.log]"},
           false},
          {"-u <host:port>",
           {"The hostname and port of the update server",
            "Default: " HELMSPIRE_UPDATE_SERVER_HOST ":" HELMSPIRE_UPDATE_SERVER_PORT},
           false},
      });
  fputs("\n", stderr);
  print_section(
      "  Extended Commands:",
      {
          {"-I",
           {"View stored device information.",
            "Must either use DISCOVER command [\"-D\"] or",
            "specify a specific device [\"-d\" option]."},
           true},
          {"-OVERRIDE",
           {"Override the model checks for BIRD firmware files.",
            "This option should only be used when authorized by",
            "Tolvenar development engineers."},
           true},
          {"-N", {"Get fingerprint from a device, requires -s"}, true},
      });
  print_log_packages();
  print_entry({"-C", {"Check the given BIRDFILE"}, true});
}

struct Sample {
  const char* command;
  const char* explanation;
};

// Each command sits after two spaces in a 31-column field, so every explanation starts in column
// 34.
void print_samples(const char* header, std::initializer_list<Sample> samples) {
  fprintf(stderr, "%s\n", header);
  for (const Sample& sample : samples)
    fprintf(stderr, "  %-31s%s\n", sample.command, sample.explanation);
  fputs("\n", stderr);
}

void print_samples() {
  print_samples(
      " Sample usage:",
      {
          {"-D", "Find the devices on USB (add -t TCP for TCP/IP) and show them."},
          {"-D -t USB", "The same, naming the transport."},
          {"-D -t USB -d 0F5849A", "Find the devices on USB (-d does not narrow the search)."},
          {"-G -d 40F5849A", "Fetch the latest firmware into the device's directory."},
          {"-U -d 40F5849A", "Update the device to the latest firmware found."},
          {"-G -d 40F5849A -b 99528558", "Fetch build 99528558, stored as 99528558.bird."},
          {"-G -U -d 40F5849A", "Fetch the latest release, then update the device with it."},
          {"-U -t RECOVER -s /dev/serial", "Recover a device through its serial interface."},
      });
  print_samples(
      " Sample usage for network discovery and updates:",
      {
          {"-D -r D272031D", "Find the devices on the I2C network of router D272031D."},
          {"-G -U -d 2181F0EE -r D272031D",
           "Fetch and update device 2181F0EE through router D272031D."},
          {"-G -U -d all -t NETWORK", "Fetch and update every module that link servers share."},
      });
}

}  // namespace

// extended matters only when full is set; a short request prints the short usage and stops.
void _display_usage(bool extended, bool full) {
  print_short_usage();
  if (!full) return;
  print_parameters_and_commands();
  if (extended) print_extended();
  print_samples();
}
