// The real executable: what it prints, on which stream, and its exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ProcessRunner.h"
#include "TempDir.h"

namespace {

using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::TempDir;

const std::regex kBanners(
    "Updater \\(Version: 2\\.12\\.0 [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\\)\n"
    "\\(Copyright [^\n]*[0-9]{4}[^\n]*\\)\n");
const std::regex kVersionOnly(
    "Updater \\(Version: 2\\.12\\.0 [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\\)\n");

// Only the start of the short usage, so tests that check stderr by prefix don't depend on the rest
// of the text.
const char* kShortUsageStart = "\nApplication Usage:\nUpdater <-B | -D | -G | -U >";

// The binary path goes first, as argv[0].
ProcessResult RunUpdater(std::vector<std::string> words) {
  words.insert(words.begin(), UPDATER_PATH);
  return RunProcess(words);
}

// With position 0, `rfind` can only match at the very start, so this is a prefix test.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST(UpdaterBinary, NoArgumentsShowsShortUsage) {
  const ProcessResult r = RunUpdater({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(r.out, kBanners)) << r.out;
  EXPECT_TRUE(StartsWith(r.err, kShortUsageStart)) << r.err;
  EXPECT_EQ(r.err.find("Parameters to commands"), std::string::npos);
}

// The cases expect the extended block only when `-X` comes before `-h`; with `-h` first, a later
// `-X 0x400` does not add it.
TEST(UpdaterBinary, HelpVariants) {
  const struct {
    std::vector<std::string> words;
    bool extended;
  } cases[] = {
      {{"-h"}, false},
      {{"--help", "-Y"}, false},
      {{"-X", "0x400", "-h"}, true},
      {{"-h", "-X", "0x400"}, false},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunUpdater(c.words);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::regex_match(r.out, kBanners)) << r.out;
    EXPECT_TRUE(StartsWith(r.err, kShortUsageStart));
    EXPECT_NE(r.err.find("  Parameters to commands:"), std::string::npos);
    EXPECT_NE(r.err.find(" Sample usage:"), std::string::npos);
    // `c.words[0]` identifies which case failed.
    EXPECT_EQ(r.err.find("  Extended Parameters:") != std::string::npos, c.extended)
        << c.words[0];
  }
}

// Each bad parameter exits with 1, prints both banners and puts the error text first on stderr.
TEST(UpdaterBinary, ParameterErrorsFailWithBannersAndShortUsage) {
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"-U", "-d", "40F5849G"}, "Invalid serial number obtained from argument [40F5849G]\n"},
      {{"-D", "-t", "tcp"},
       "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
      {{"-Y"}, "Unhandled command: [-Y]\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunUpdater(c.words);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_TRUE(std::regex_match(r.out, kBanners)) << r.out;
    // The message is followed straight by the short usage, with nothing in between.
    EXPECT_TRUE(StartsWith(r.err, c.error + kShortUsageStart)) << r.err;
  }
}

// Both `-I` and `-L` must create the missing parents `a` and `b` as well as `updater`. The check
// after the loop requires that others cannot write to the storage directory.
TEST(UpdaterBinary, StorageDirectoryCreatedBelowGivenDirectory) {
  TempDir temp;
  const std::string given = (temp.path() / "a" / "b").string();
  for (const char* command : {"-I", "-L"}) {
    const ProcessResult r = RunUpdater({command, "-d", "40F5849A", "-i", given});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "a" / "b" / "updater"));
  }
  const auto permissions = std::filesystem::status(temp.path() / "a" / "b" / "updater").permissions();
  EXPECT_EQ(permissions & std::filesystem::perms::others_write, std::filesystem::perms::none);
}

// A regular file given to `-i` cannot hold a directory; the error names that path with "/updater"
// appended.
TEST(UpdaterBinary, StorageDirectoryThatCannotBeMade) {
  TempDir temp;
  const std::string file = (temp.path() / "plain").string();
  std::ofstream(file) << "x";
  const ProcessResult r = RunUpdater({"-C", "-i", file});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Could not find updater directory at " + file + "/updater\n");
}

// Unlike parameter errors, these print only the version line on stdout. In the cases, only the
// list and JWT commands also show the short usage. A `-d` with no value counts as no device.
TEST(UpdaterBinary, CommandsMissingTheirDevice) {
  TempDir temp;
  const struct {
    std::vector<std::string> words;
    std::string error;
    bool short_usage;
  } cases[] = {
      {{"-U"}, "Must specify the specific device to be updated\n", false},
      {{"-q", "-U", "-d"}, "Must specify the specific device to be updated\n", false},
      {{"-G"}, "-G must specify a specific device via -d\n--help for usage information\n", false},
      {{"-N"}, "Must specify the serial port used for connecting\n", false},
      {{"-B", "-L"}, "Error must supply a serial number for the List Builds command\n", true},
      {{"-L"}, "Error must supply a serial number for the List Local Builds command\n", true},
      {{"-J"}, "Error must supply a serial number for the Get JWT command\n", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    // A fresh store directory, so no case touches a default store.
    words.insert(words.end(), {"-i", temp.str()});
    const ProcessResult r = RunUpdater(words);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_TRUE(std::regex_match(r.out, kVersionOnly)) << r.out;
    EXPECT_TRUE(StartsWith(r.err, c.error)) << r.err;
    EXPECT_EQ(r.err.find("Application Usage:") != std::string::npos, c.short_usage) << c.error;
  }
}

// `-O` with no command behaves like no arguments: exit 0 and the short usage.
TEST(UpdaterBinary, OverrideAloneIsNoCommand) {
  const ProcessResult r = RunUpdater({"-O"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(r.out, kBanners)) << r.out;
  EXPECT_TRUE(StartsWith(r.err, kShortUsageStart));
}

// Mask 0x10000 turns logging on. The log's first lines, the application parameters, must open
// stderr.
TEST(UpdaterBinary, LogLinesGoToStandardError) {
  TempDir temp;
  const ProcessResult r = RunUpdater({"-X", "0x10000", "-I", "-d", "40F5849A", "-i", temp.str()});
  EXPECT_EQ(r.exit_code, 0);
  // The program's own path (under an emulator, not that of its launcher).
  EXPECT_TRUE(StartsWith(r.err, "\nApplication parameters:[updater]\n\t[" UPDATER_BINARY "]\n"))
      << r.err;
}

}  // namespace
