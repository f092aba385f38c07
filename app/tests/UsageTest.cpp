/*
 * Checks the text `_display_usage` writes to stderr by capturing descriptor 2 through a pipe. With
 * `full` false, the output is exactly the short usage whatever `extended` is. With `full` true,
 * parameter, command and sample blocks follow, and `extended` adds the extended parameters and
 * commands. Fragments are located by substring search, and continuation lines are aligned by a
 * 32-space indent.
 */
#include "Usage.h"

#include <gtest/gtest.h>

#include <string>

#include "FdCapture.h"
#include "ServerDefaults.h"

namespace {

using testsupport::FdCapture;

// The exact short usage, ending in two blank lines after its last text line.
const std::string kShortUsage =
    "\nApplication Usage:\n"
    "Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
    "    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n"
    "\n"
    "  Helmspire Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n"
    "\n\n";

// Continuation lines of option descriptions start at column 32.
const std::string kIndent(32, ' ');

// Only what is written to descriptor 2 during the call is returned.
std::string Usage(bool extended, bool full) {
  FdCapture err(2, FdCapture::Kind::Pipe);
  _display_usage(extended, full);
  return err.Read();
}

TEST(Usage, ShortUsageOnly) {
  EXPECT_EQ(Usage(false, false), kShortUsage);
  // `extended` has no effect when `full` is false.
  EXPECT_EQ(Usage(true, false), kShortUsage);
}

TEST(Usage, FullUsageEntriesAndBlocks) {
  const std::string text = Usage(false, true);
  // A prefix check: the full text must begin with the exact short usage.
  ASSERT_EQ(text.rfind(kShortUsage, 0), 0u);
  // Several fragments span line breaks, which pins adjacency; for example, the `-o` entry must be
  // followed directly by `--json`.
  const std::string expected_lines[] = {
      "  Parameters to commands:\n"
      "     -i <tolvenar_directory>  - The Tolvenar directory used for storage of \n" +
          kIndent + "firmware files. [Default: ~/.tolvenar ].\n",
      "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,\n" +
          kIndent + "19200, 38400, 57600, 115200, 230400)\n"
          "     --json                   - print one JSON document instead of the table\n" +
          kIndent + "(with -D, -B, -L, -N, -C and -I).\n",
      "  Commands:\n     -B                       - list the Builds available for given device.\n\n"
      "     -L                       - list the local Builds available for given device.\n\n",
      kIndent + "given device, override with \"-b\" option.\n\n     -U ",
      kIndent + "specify specific BIRD file using \"-f\" option.\n     -J ",
      "     -H or -h                 - Display extended usage information.\n",
      " Sample usage:\n",
      " Sample usage for network discovery and updates:\n",
      "  -G -U -d 2181F0EE -r D272031D  ",
  };
  for (const std::string& line : expected_lines)
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // Without `extended`, the word "Extended" appears nowhere.
  EXPECT_EQ(text.find("Extended"), std::string::npos);
  EXPECT_LT(text.find("  Commands:"), text.find(" Sample usage:"));
}

TEST(Usage, ExtendedBlockListsLogPackagesInGroups) {
  const std::string text = Usage(true, true);
  const std::string expected_lines[] = {
      "  Extended Parameters:\n     -e                       - echoing of bytes enabled "
      "during recovery.\n\n     -m ",
      "     -u <host:port>           - The hostname and port of the update server\n" +
          kIndent + "Default: " HELMSPIRE_UPDATE_SERVER_HOST ":" HELMSPIRE_UPDATE_SERVER_PORT "\n",
      "     -X <BIT_MASK>            - Bitmask for Logging\n" + kIndent +
          "DEBUG_Updater       0x00000001\n",
      kIndent + "DEBUG_Network       0x00000010\n" + kIndent +
          "DEBUG_ServerComm    0x00000020\n\n" + kIndent + "DEBUG_Network       0x00000100\n",
      kIndent + "DEBUG_Network_FIRM  0x00000400\n\n",
      kIndent + "DEBUG_APP           0x00010000\n\n" + kIndent +
          "DEBUG_iMXSerial     0x10000000\n\n     -C ",
      "     -N                       - Get fingerprint from a device, requires -s\n\n",
  };
  for (const std::string& line : expected_lines)
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The extended blocks come after the ordinary commands and before the sample usage.
  EXPECT_LT(text.find("  Commands:"), text.find("  Extended Parameters:"));
  EXPECT_LT(text.find("  Extended Commands:"), text.find(" Sample usage:"));
}

}  // namespace
