// Text from outside (a BIRD file's fields, a module's name, the store's
// settings, a cached build's version) with bytes a terminal acts on or a
// JSON reader refuses: every table shows them escaped, every --json
// document parses; runs inside its own network namespace.
#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "PrintableText.h"
#include "ToolFixture.h"

namespace {

using nlohmann::json;
using tooltest::BirdSpec;
using tooltest::Bytes;
using tooltest::MakeBird;
using tooltest::ToolTest;

constexpr uint32_t kSerial = 0x40F5849A;

struct Hostile {
  const char* name;
  std::string text;
};

const std::vector<Hostile>& HostileTexts() {
  static const std::vector<Hostile> texts = {
      {"invalid UTF-8", "c\xc3\xa9\xff\xfe"},
      {"bell and clear screen", "a\a\x1b[2Jb"},
      {"window title sequence", "\x1b]0;owned\x07"},
      {"C1 control", "x\xc2\x9b" "31my"},
      {"line break", "one\ntwo"},
      {"very long", std::string(300, 'n')},
      {"empty", ""},
  };
  return texts;
}

// What a terminal may be given as it is: valid UTF-8 (as a strict JSON
// writer judges it) with no control character but line feeds and tabs.
void ExpectTerminalSafe(const std::string& output) {
  EXPECT_NO_THROW((void)json(output).dump()) << "not valid UTF-8";
  for (size_t i = 0; i < output.size(); ++i) {
    const auto byte = static_cast<unsigned char>(output[i]);
    const bool c1 = byte == 0xC2 && i + 1 < output.size() && static_cast<unsigned char>(output[i + 1]) < 0xA0;
    EXPECT_FALSE((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F || c1)
        << "control byte " << int(byte) << " at " << i;
  }
}

json ParseDocument(const std::string& text) {
  json document = json::parse(text, nullptr, false);
  EXPECT_FALSE(document.is_discarded()) << "the document does not parse";
  return document;
}

class HostileTextTest : public ToolTest {
 protected:
  // Runs the command as a table and as a document; returns the document.
  json RunBoth(std::vector<std::string> words, int exit_code) {
    const testsupport::ProcessResult table = Run(words);
    EXPECT_EQ(table.exit_code, exit_code) << table.err;
    ExpectTerminalSafe(table.out);
    ExpectTerminalSafe(table.err);
    words.push_back("--json");
    const testsupport::ProcessResult document = Run(words);
    EXPECT_EQ(document.exit_code, exit_code) << document.err;
    ExpectTerminalSafe(document.err);
    return ParseDocument(document.out);
  }
};

TEST_F(HostileTextTest, BirdFileFields) {
  for (const Hostile& h : HostileTexts()) {
    SCOPED_TRACE(h.name);
    BirdSpec spec;
    spec.serial = kSerial;
    spec.model = h.text.substr(0, 15);  // each field holds 15 bytes and its end
    spec.version = h.text.substr(0, 15);
    StoreFile(kSerial, "1001.bird", MakeBird(spec));
    const std::string path = StoreDir(kSerial) + "/1001.bird";
    const json document = RunBoth({"-C", "-f", path}, 0);
    EXPECT_EQ(document["info"]["model"], ValidUtf8Text(spec.model));
    EXPECT_EQ(document["info"]["version"], ValidUtf8Text(spec.version));
    const json local = RunBoth({"-L", "-d", "40F5849A"}, 0);
    ASSERT_EQ(local["builds"].size(), 1u);
    EXPECT_EQ(local["builds"][0]["version"], ValidUtf8Text(spec.version));
  }
}

TEST_F(HostileTextTest, StoredSettings) {
  for (const Hostile& h : HostileTexts()) {
    SCOPED_TRACE(h.name);
    if (h.text.find('\n') != std::string::npos) continue;  // a settings line ends there
    std::filesystem::remove(StoreDir(kSerial) + "/.settings");
    StoreSetting(kSerial, "BAD=" + h.text);
    const json document = RunBoth({"-I", "-d", "40F5849A"}, 0);
    EXPECT_EQ(document["settings"]["BAD"], ValidUtf8Text(h.text));
  }
}

TEST_F(HostileTextTest, ModuleNames) {
  for (const Hostile& h : HostileTexts()) {
    SCOPED_TRACE(h.name);
    sim::ModuleConfig config;
    config.serial = kSerial;
    config.address = 6;
    config.model = 0x0C;
    config.name = h.text;
    AddModule(config);
    const json document = RunBoth({"-D", "-t", "TCP"}, 0);
    ASSERT_EQ(document["devices"].size(), 1u);
    EXPECT_EQ(document["devices"][0]["error"], nullptr) << "a long or odd name lists as an error";
    // A long name is cut, not refused.
    const std::string name = document["devices"][0]["name"];
    EXPECT_EQ(ValidUtf8Text(h.text).rfind(name, 0), 0u) << name;
    EXPECT_GE(name.size(), std::min<size_t>(h.text.size(), 200));
    for (auto& transport : transports_) transport->Stop();
    transports_.clear();
    modules_.clear();
  }
}

// A sound file too large to take is called too large, with the limit.
TEST_F(HostileTextTest, AFileOverTheContentLimitIsCalledTooLarge) {
  BirdSpec spec;
  spec.serial = kSerial;
  spec.firmware = Bytes((64u << 20) + 1, 0xFF);  // compresses to almost nothing
  StoreFile(kSerial, "1001.bird", MakeBird(spec));
  const testsupport::ProcessResult r = Run({"-C", "-f", StoreDir(kSerial) + "/1001.bird"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("exceeds the limit of 64 MiB (67108864 bytes)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
}

// A request the server refuses is a failure, with the server's reason.
TEST_F(HostileTextTest, BuildsOfADeviceTheServerDoesNotKnow) {
  const testsupport::ProcessResult r = Run({"-B", "-d", "0BADBEEF"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("the server says \"error: unknown device\""), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("No builds found"), std::string::npos) << r.out;
}

// Without the module or the file they are about, -I and -C fail, in both forms.
TEST_F(HostileTextTest, InformationAndCheckNeedTheirSubject) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"-I"}, {"-I", "--json"}, {"-C"},
                                                {"-C", "--json"}}) {
    SCOPED_TRACE(words.back());
    const testsupport::ProcessResult r = Run(words);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error must supply"), std::string::npos) << r.err;
  }
}

}  // namespace
