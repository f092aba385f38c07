// The tool as a Linux installation sees it: `cmake --install` into a
// temporary prefix, the Debian packages built by CPack and unpacked into a
// temporary root, the manual page read by man, the bash completion asked
// for completions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BirdWriter.h"
#include "ProcessRunner.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::TempDir;

// The udev rules file's name, used in both the `cmake --install` layout and the Debian package
// layout, and compared byte for byte with its copy in the build tree.
const std::string kRules = "70-helmspire-updater.rules";

// Collects every non-directory entry below `root` as a path relative to it, so results from
// different prefixes compare directly. A `std::set` makes the comparison ignore order, and an
// empty tree gives an empty set.
std::set<std::string> FilesBelow(const fs::path& root) {
  std::set<std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  return files;
}

// Returns the whole file as one string; a file that cannot be opened yields an empty string rather
// than an error.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The info section's build "1234" is what `ExpectInstalledToolWorks` later reads back as the
// number 1234 in the JSON output, tying that output to this exact file.
std::string WriteGoodBird(const fs::path& directory) {
  const std::string path = (directory / "good.bird").string();
  BirdWriter()
      .AddInfo("1234", "2.12.5", 0x40F5849A, "HS-CTL4")
      .AddLoader(0x20000000, std::vector<uint8_t>(64, 0xAA))
      .AddFirmware(0x00010000, std::vector<uint8_t>(256, 0x55))
      .WriteFile(path);
  return path;
}

// The installed binary runs from where it was put and checks a file.
void ExpectInstalledToolWorks(const fs::path& binary, const fs::path& scratch) {
  const std::string bird = WriteGoodBird(scratch);
  // The scratch directory is both where the file was written and the `-i` argument, so the run
  // needs nothing outside the temporary tree.
  const ProcessResult r = RunProcess({binary.string(), "-C", "-f", bird, "--json", "-i", scratch.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const nlohmann::json document = nlohmann::json::parse(r.out);
  EXPECT_EQ(document["sound"], true);
  EXPECT_EQ(document["info"]["build"], 1234);
}

// The manual page as man shows it from that tree.
void ExpectManualPageReads(const fs::path& man_root) {
  // MANPATH points man at the tree under test instead of the system pages, `-P cat` prints without
  // a pager, and MANWIDTH fixes the line width so the output does not depend on the terminal.
  const ProcessResult r =
      RunProcess({"/usr/bin/man", "-P", "cat", "updater"}, std::chrono::seconds(20), {"MANPATH=" + man_root.string(),
                                                                                    "MANWIDTH=80"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each heading must stand alone between two newlines, so a word like "OPTIONS" appearing inside
  // running text does not count as a section.
  for (const char* section : {"NAME", "SYNOPSIS", "COMMANDS", "OPTIONS", "EXIT STATUS", "FILES", "ENVIRONMENT",
                              "EXAMPLES"})
    EXPECT_NE(r.out.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
}

TEST(Install, EveryFileGoesToItsPlace) {
  TempDir prefix;
  // Installs every component into an empty prefix; 60 seconds allows for a slow install.
  ProcessResult r = RunProcess({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.str()}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::set<std::string> tool = {"bin/updater", "lib/udev/rules.d/" + kRules, "share/man/man1/updater.1.gz",
                                      "share/bash-completion/completions/updater"};
  std::set<std::string> all = tool;
  for (const char* simulator : {"helmspire-sim", "helmspire-update-server", "helmspire-lpc-rom", "helmspire-imx-rom",
                                "bird-maker", "helmspire-keys"})
    all.insert(std::string("bin/") + simulator);
  // Exact set equality: any extra file, or any missing one, fails the test.
  EXPECT_EQ(FilesBelow(prefix.path()), all);
  for (const std::string& file : all) {
    // `rfind(..., 0) == 0` is a starts-with test. Only files under bin/ may be executable by
    // others, so the manual page, rules and completion script must not be.
    const bool program = file.rfind("bin/", 0) == 0;
    const bool executable = (fs::status(prefix.path() / file).permissions() & fs::perms::others_exec) != fs::perms::none;
    EXPECT_EQ(executable, program) << file;
  }
  EXPECT_EQ(ReadText(prefix.path() / "lib/udev/rules.d" / kRules), ReadText(fs::path(BUILD_DIR) / "app" / kRules));
  ExpectInstalledToolWorks(prefix.path() / "bin/updater", prefix.path());
  ExpectManualPageReads(prefix.path() / "share/man");

  // The tool alone, without the simulators.
  TempDir only_tool;
  // With `--component updater` only the four tool files may appear, none of the simulator
  // binaries.
  r = RunProcess({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", only_tool.str(), "--component", "updater"},
                 std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(FilesBelow(only_tool.path()), tool);
}

// `dpkg-deb -f` prints the field's value followed by a newline, hence the trailing "\n" in every
// expected value. A failing call records a test failure but still returns its output.
std::string Field(const fs::path& package, const char* field) {
  const ProcessResult r = RunProcess({"/usr/bin/dpkg-deb", "-f", package.string(), field});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(DebianPackage, BuildsUnpacksAndRuns) {
  TempDir output;
  // Builds every Debian package into the temporary output directory; 180 seconds allows for a full
  // packaging run.
  ProcessResult r = RunProcess({CPACK_COMMAND, "-G", "DEB", "-B", output.str(), "--config",
                                std::string(BUILD_DIR) + "/CPackConfig.cmake"},
                               std::chrono::seconds(180));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  fs::path tool, simulators;
  // Packages are found by filename prefix. "helmspire-updater-simulators_1.0..." does not match
  // "helmspire-updater_", because the character after "helmspire-updater" is '-', not '_'.
  for (const fs::directory_entry& entry : fs::directory_iterator(output.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("helmspire-updater_", 0) == 0) tool = entry.path();
    if (name.rfind("helmspire-updater-simulators_", 0) == 0) simulators = entry.path();
  }
  ASSERT_FALSE(tool.empty()) << r.out;
  ASSERT_FALSE(simulators.empty()) << r.out;

  EXPECT_EQ(Field(tool, "Package"), "helmspire-updater\n");
  EXPECT_EQ(Field(tool, "Version"), std::string(PROJECT_VERSION) + "\n");
  // Every library the tool loads, by its Debian package.
  const std::string depends = Field(tool, "Depends");
  // A substring search, so a dependency written with a version constraint, such as "libc6 (>= x)",
  // still matches.
  for (const char* package : {"libusb-1.0-0", "libhidapi-hidraw0", "libczmq4", "libzmq5", "libcurl4", "zlib1g",
                              "libstdc++6", "libc6"})
    EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;

  // Each package its own summary line, then its text, every line indented alike.
  const struct {
    const fs::path& package;
    const char* summary;
  } descriptions[] = {{tool, "Firmware update and recovery tool for Helmspire modules\n"},
                      {simulators, "Simulated Helmspire modules, boot ROMs and update server\n"}};
  for (const auto& d : descriptions) {
    const std::string text = Field(d.package, "Description");
    // The summary is the text up to and including the first newline. With no newline, find gives
    // npos, npos + 1 wraps to 0, and the empty summary fails the check.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), d.summary);
    std::istringstream lines(text.substr(text.find('\n') + 1));
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(line.size() > 1 && line[0] == ' ' && line[1] != ' ') << "[" << line << "]";
  }

  TempDir root;
  // `dpkg-deb -x` only unpacks the archive, without installing it, so the tool is checked running
  // from a temporary root.
  ASSERT_EQ(RunProcess({"/usr/bin/dpkg-deb", "-x", tool.string(), root.str()}).exit_code, 0);
  EXPECT_EQ(FilesBelow(root.path()),
            (std::set<std::string>{"usr/bin/updater", "usr/lib/udev/rules.d/" + kRules,
                                   "usr/share/man/man1/updater.1.gz", "usr/share/bash-completion/completions/updater"}));
  ExpectInstalledToolWorks(root.path() / "usr/bin/updater", root.path());
  ExpectManualPageReads(root.path() / "usr/share/man");

  TempDir simulator_root;
  ASSERT_EQ(RunProcess({"/usr/bin/dpkg-deb", "-x", simulators.string(), simulator_root.str()}).exit_code, 0);
  EXPECT_TRUE(fs::exists(simulator_root.path() / "usr/bin/helmspire-sim"));
  EXPECT_TRUE(fs::exists(simulator_root.path() / "usr/bin/helmspire-update-server"));
  // The simulators package must not also carry the tool itself.
  EXPECT_FALSE(fs::exists(simulator_root.path() / "usr/bin/updater"));
}

// Every option the usage text lists is in the manual page.
TEST(ManualPage, CoversEveryOptionOfTheUsage) {
  // The usage text is read from standard error; the exit code is not checked.
  const ProcessResult usage = RunProcess({UPDATER_PATH, "-X", "0xFFFFFFFF", "-h"});
  const std::string page = ReadText(fs::path(BUILD_DIR) / "app" / "updater.1");
  // Matches option entries indented by five spaces after a newline: "\n     --json" captures
  // "--json".
  const std::regex entry("\n     (-[-A-Za-z]+)");
  int options = 0;
  for (std::sregex_iterator it(usage.err.begin(), usage.err.end(), entry), end; it != end; ++it, ++options) {
    std::string roff;  // "-b" is written "\-b" in the page
    // Each dash becomes "\-", so "--json" is searched for as "\-\-json".
    for (char c : (*it)[1].str()) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find(roff), std::string::npos) << (*it)[1].str();
  }
  // Guards against a usage format the regex no longer matches, which would otherwise let the loop
  // pass with zero checks.
  EXPECT_GT(options, 20) << usage.err;
}

class Completion : public ::testing::Test {
 protected:
  // Completions for the command line `words` (the last one being completed),
  // in a mount namespace whose /dev holds exactly `devices`.
  std::vector<std::string> Complete(const std::vector<std::string>& words,
                                    const std::vector<std::string>& devices = {}) {
    // `unshare --mount` makes the tmpfs over /dev private to this shell, so the completion sees
    // only the listed devices and the host's /dev is untouched.
    std::string script = "mount -t tmpfs none /dev && ";
    for (const std::string& device : devices) script += "touch /dev/" + device + " && ";
    // Working from the scratch directory makes file completions relative to the files the test
    // created. COMP_CWORD is the last word's index: 2 for {"updater", "-t", ""}.
    script += "cd '" + scratch_.str() + "' && source '" + COMPLETION_FILE + "' && COMP_WORDS=(";
    for (const std::string& word : words) script += " '" + word + "'";
    script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
              "; _updater; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const ProcessResult r = RunProcess({"/usr/bin/unshare", "--mount", "/bin/bash", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    // Empty lines are dropped and the rest sorted, so the expected lists are written in sorted
    // order.
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  TempDir scratch_;
};

TEST_F(Completion, OffersWhatEachPlaceTakes) {
  fs::create_directory(scratch_.path() / "images");
  // notes.txt is created so the "-f" cases can show it is not offered, while the "images"
  // directory is.
  for (const char* name : {"a.bird", "b.bird", "notes.txt"}) std::ofstream(scratch_.path() / name) << "x";
  using Lines = std::vector<std::string>;
  // In the "-s" case, sda and tty1 are not offered, and "/dev/..." entries sort before "USB"
  // because '/' is below 'U'. The "-j" case expects no completions at all.
  const struct {
    std::vector<std::string> words;
    Lines devices;
    Lines expected;
  } cases[] = {
      {{"updater", "-t", ""}, {}, {"NETWORK", "RECOVER", "TCP", "USB"}},
      {{"updater", "-t", "T"}, {}, {"TCP"}},
      {{"updater", "-s", ""}, {"ttyUSB0", "ttyACM1", "sda", "tty1"}, {"/dev/ttyACM1", "/dev/ttyUSB0", "USB"}},
      {{"updater", "-s", "/dev/ttyU"}, {"ttyUSB0", "ttyUSB1"}, {"/dev/ttyUSB0", "/dev/ttyUSB1"}},
      {{"updater", "-U", "-f", ""}, {}, {"a.bird", "b.bird", "images"}},
      {{"updater", "-C", "-f", "a"}, {}, {"a.bird"}},
      {{"updater", "--j"}, {}, {"--json"}},
      {{"updater", "--server-cert", "a"}, {}, {"a.bird"}},
      {{"updater", "-d", ""}, {}, {"all"}},
      {{"updater", "-j", ""}, {}, {}},
  };
  // The last word labels a failure, since the cases differ mostly in it.
  for (const auto& c : cases) EXPECT_EQ(Complete(c.words, c.devices), c.expected) << c.words.back();
}

// Every command and parameter of the usage is offered as an option.
TEST_F(Completion, OffersEveryOptionOfTheUsage) {
  // The single word "-" asks for every option the completion knows, and each usage entry must be
  // among them.
  const std::vector<std::string> offered = Complete({"updater", "-"});
  const ProcessResult usage = RunProcess({UPDATER_PATH, "-X", "0xFFFFFFFF", "-h"});
  const std::regex entry("\n     (-[-A-Za-z]+)");
  for (std::sregex_iterator it(usage.err.begin(), usage.err.end(), entry), end; it != end; ++it)
    EXPECT_NE(std::find(offered.begin(), offered.end(), (*it)[1].str()), offered.end()) << (*it)[1].str();
}

}  // namespace
