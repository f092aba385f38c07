// updater -C -f FILE through the real executable: the description of a
// BIRD file, its verdict as the exit status, and the same as a document.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BirdWriter.h"
#include "ProcessRunner.h"
#include "TempDir.h"

namespace {

using nlohmann::json;
using testsupport::ProcessResult;
using testsupport::TempDir;
using Bytes = std::vector<uint8_t>;

// Runs the built executable at UPDATER_PATH as a separate process. -i points the store at the
// test's temporary directory.
class CheckBirdCommand : public ::testing::Test {
 protected:
  std::string Write(const Bytes& bytes, const std::string& name) {
    const std::string path = (temp_.path() / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  ProcessResult Check(const std::string& path, bool json = false) {
    std::vector<std::string> words = {UPDATER_PATH, "-C", "-f", path, "-i", temp_.str()};
    if (json) words.push_back("--json");
    return testsupport::RunProcess(words);
  }
  // getline also keeps a last line that has no newline after it, and does not add an empty line
  // after a final newline.
  static std::vector<std::string> OutputLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  TempDir temp_;
};

// Builds four blocks: information, a 300-byte loader at 0x20000000 with flags 1, 4096 bytes of
// firmware at 0x00010000, and serial offsets. These are the four rows the table and the document
// are expected to show.
Bytes GenericImage() {
  BirdWriter writer;
  writer.AddInfo("1234", "2.12.5", 0x40F5849A, "HS-CTL4")
      .AddLoader(0x20000000, Bytes(300, 0xAA), 1)
      .AddFirmware(0x00010000, BirdWriter::Pattern({1, 2, 3}, 4096))
      .AddSerialOffsets(0x00010010, 0x00010040);
  return writer.File();
}

TEST_F(CheckBirdCommand, SoundFileIsDescribed) {
  const std::string path = Write(GenericImage(), "good.bird");
  const ProcessResult r = Check(path);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = OutputLines(r.out);
  const std::vector<std::string> expected = {
      "BIRD file: " + path,
      "  Format version:   1.1",
      "  Build:            1234",
      "  Version:          2.12.5",
      "  Serial number:    40F5849A",
      "  Model:            HS-CTL4",
      "  Blocks:           4 (the file declares 4)",
      "    Type            Flags  Address      Size",
      "    info            0      -            64",
      "    loader          1      0x20000000   300",
      "    firmware        0      0x00010000   4096",
      "    serial offsets  0      -            8",
      "  Serial number offsets: serial number at 0x00010010, USB descriptor at 0x00010040",
      "Bird file " + path + " is sound",
  };
  // The first line of output is the version banner, so the output has one more line than the
  // expectations, and the comparison starts at its second line.
  ASSERT_EQ(lines.size(), expected.size() + 1) << r.out;  // after the version banner
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
}

// Dropping the last 20 bytes gives the damaged-content reason, and bytes that are not a BIRD file
// give the missing-header reason. Each case must exit with 1 and have standard error hold exactly
// one line with its reason.
TEST_F(CheckBirdCommand, UnusableFilesFailWithTheReason) {
  const Bytes whole = GenericImage();
  const struct {
    std::string name;
    Bytes bytes;
    std::string reason;
  } cases[] = {
      {"truncated.bird", Bytes(whole.begin(), whole.end() - 20), "its compressed content is cut short or damaged"},
      {"foreign.bird", Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'}, "it has no BIRD header"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.bytes, c.name);
    const ProcessResult r = Check(path);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, "Bird file " + path + " cannot be used: " + c.reason + "\n");
  }
  const ProcessResult r = Check((temp_.path() / "absent.bird").string());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot be used: the file does not exist"), std::string::npos) << r.err;
}

TEST_F(CheckBirdCommand, DocumentHoldsTheDescription) {
  const std::string path = Write(GenericImage(), "good.bird");
  const ProcessResult r = Check(path, true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json document = json::parse(r.out);
  EXPECT_EQ(document["path"], path);
  EXPECT_EQ(document["sound"], true);
  EXPECT_EQ(document["defect"], nullptr);
  EXPECT_EQ(document["format_version"], "1.1");
  EXPECT_EQ(document["info"],
            (json{{"build", 1234}, {"version", "2.12.5"}, {"serial_number", "40F5849A"}, {"model", "HS-CTL4"}}));
  EXPECT_EQ(document["declared_block_count"], 4);
  // The blocks that show "-" as their address in the table show null here. type_code gives the raw
  // type beside its name.
  EXPECT_EQ(document["blocks"], json::parse(R"([
      {"type": "info", "type_code": 4, "flags": 0, "size": 64, "address": null},
      {"type": "loader", "type_code": 0, "flags": 1, "size": 300, "address": "0x20000000"},
      {"type": "firmware", "type_code": 1, "flags": 0, "size": 4096, "address": "0x00010000"},
      {"type": "serial offsets", "type_code": 2, "flags": 0, "size": 8, "address": null}])"));
  EXPECT_EQ(document["serial_offsets"],
            (json{{"serial_number_address", "0x00010010"}, {"descriptor_address", "0x00010040"}}));

  // A file that cannot be used still produces a document on standard output, with only the path,
  // sound false, the defect and header_valid false, and the run exits with 1.
  const std::string foreign = Write(Bytes{'n', 'o', 'p', 'e', '!', '!', '!'}, "foreign.bird");
  const ProcessResult bad = Check(foreign, true);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(json::parse(bad.out),
            (json{{"path", foreign}, {"sound", false}, {"defect", "it has no BIRD header"}, {"header_valid", false}}));
}

}  // namespace
