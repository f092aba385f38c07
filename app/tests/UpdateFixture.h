/*
 * Helpers shared by the update-command tests: whole-line checks over tool output split by `Lines`,
 * a `BirdSpec` builder fixed to `kSerial`, and the `UpdateTest` fixture. The fixture adds the
 * target module, publishes builds 1000 and 1001, reads a key back from the module's stored
 * settings and writes BIRD files into `server_dir_`, whose paths the tests pass to `-f`.
 */
#pragma once

// What the tests of the update commands share: the target module (serial
// 40F5849A at address 6), builds 1000 and 1001 on our server, the module's
// settings as stored, BIRD files written for -f.
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ToolFixture.h"

namespace tooltest {

constexpr uint32_t kSerial = 0x40F5849A;

// A line counts only when it equals `line` exactly; a match inside a longer line does not.
inline bool Has(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = Lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts exact whole-line matches, so a test can tell a message printed once from one printed
// twice.
inline size_t Count(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = Lines(text);
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Each build's firmware is 700 bytes from a pattern that starts at `fill`. For example, 0x10 gives
// {0x10, 0x11, 0x5C} and 0x20 gives {0x20, 0x21, 0x5C}, so the two builds differ in flash.
inline BirdSpec Build(const std::string& build, const std::string& version, uint8_t fill) {
  BirdSpec spec;
  spec.serial = kSerial;
  spec.build = build;
  spec.version = version;
  spec.firmware = BirdWriter::Pattern({fill, static_cast<uint8_t>(fill + 1), 0x5C}, 700);
  return spec;
}

class UpdateTest : public ToolTest {
 protected:
  // Serial, address and model overwrite whatever the caller put in `config`; only its other fields
  // and `faults` reach the module as given.
  std::shared_ptr<sim::Module> AddTarget(sim::Faults faults = {}, sim::ModuleConfig config = {}) {
    config.serial = kSerial;
    config.address = 6;
    config.model = 0x0C;
    return AddModule(config, faults);
  }

  // Builds 1000 and 1001 on the server, 1001 the latest.
  void PublishTwoBuilds() {
    PublishBuilds(kSerial, {{Build("1000", "2.12.4", 0x10), "2.12.4"}, {Build("1001", "2.12.5", 0x20), "2.12.5"}});
  }

  // Only a key that follows a newline is found. For key "build", `start` is `at` + 5 + 2, which
  // skips the "\n" and the "=". A missing key yields "", and a value on the last line without a
  // newline runs to the end of the file.
  std::string Setting(const std::string& key) const {
    const std::string settings = ReadStoreFile(kSerial, ".settings");
    const size_t at = settings.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    const size_t start = at + key.size() + 2;
    return settings.substr(start, settings.find('\n', start) - start);
  }

  // The default name is shared, so a second call with it overwrites the first file.
  std::string WriteBytesFile(const Bytes& bytes, const std::string& name = "given.bird") {
    const std::string path = (server_dir_.path() / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string WriteBirdFile(const BirdSpec& spec) { return WriteBytesFile(MakeBird(spec)); }
};

}  // namespace tooltest
