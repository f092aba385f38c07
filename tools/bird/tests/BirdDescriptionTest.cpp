/*
 * Checks that the description parser yields byte-identical files to direct BirdWriter calls. It
 * also checks scrambled firmware bytes by hand and after BirdFile's descrambling. Finally it
 * checks that bad description lines raise errors whose message begins with their line number. The
 * TempDir path is used as the base directory for file= payloads and as the place to write files.
 */
#include "BirdDescription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "BirdFile.h"
#include "TempDir.h"

namespace {

using Bytes = BirdWriter::Bytes;

// Comparing File output covers the compressed stream and header, so any difference in blocks,
// count, trailing bytes or version bytes fails.
TEST(BirdDescription, EqualsTheWriterCalls) {
  testsupport::TempDir temp;
  // Writes the four bytes "CODE" with no terminator; the description names it relatively, resolved
  // from temp.str().
  std::ofstream(temp.path() / "code.bin", std::ios::binary) << "CODE";
  std::istringstream description(
      "# a generic image\n"
      "loader 0x20000000 hex=01:02:03 flags=1\n"
      "firmware 4096 file=code.bin fill=0xFF:3 pattern=AB:5   # code, then padding\n"
      "serial-offsets 0x10FC 0x1100\n"
      "info build=1234 version=2.12.4 serial=40F5849A model=HS-HUB4\n"
      "loader-start 0x20000400\n"
      "block 9 hex=AA flags=7\n"
      "count 9\n"
      "trailing hex=EE\n"
      "version-bytes 2 7\n");
  const BirdWriter parsed = ParseBirdDescription(description, temp.str());

  BirdWriter expected;
  // The firmware payload is the concatenation: "CODE", then fill=0xFF:3 as three FF bytes, then
  // pattern=AB:5 as five AB bytes, 12 bytes in all.
  expected.AddLoader(0x20000000, {1, 2, 3}, 1)
      .AddFirmware(4096, {'C', 'O', 'D', 'E', 0xFF, 0xFF, 0xFF, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB})
      .AddSerialOffsets(0x10FC, 0x1100)
      .AddInfo("1234", "2.12.4", 0x40F5849A, "HS-HUB4")
      .AddLoaderStart(0x20000400)
      .AddBlock(9, 7, {0xAA})
      .SetReportedCount(9)
      .SetTrailing({0xEE})
      .SetVersionBytes(2, 7);
  EXPECT_EQ(parsed.File(), expected.File());
  const Bytes file = parsed.File();
  // The first six bytes are "bird" followed by the version-bytes values.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{'b', 'i', 'r', 'd', 2, 7}));
}

// Each payload byte XOR its key byte XOR the plain byte before it; the
// address word stays plain.
TEST(BirdWriter, ScramblesFirmwareForAChip) {
  BirdWriter writer;
  // The key bytes are 01 02 03 04 and then zeros, so only the first four payload bytes mix in a
  // nonzero key byte.
  writer.AddLoader(0x20000000, {0x10, 0x20}).AddFirmware(0x1000, {0x10, 0x20, 0x30}).ScrambleFor({0x01020304, 0, 0, 0});
  const Bytes content = writer.Content();
  // Loader block as stored: type/flags byte 0, length 6, address 20000000, then the payload 10 20
  // unscrambled.
  const Bytes loader = {0x00, 0, 0, 0, 6, 0x20, 0, 0, 0, 0x10, 0x20};
  // Firmware block: type byte 1, length 7, address 00001000 in plain form, then 10^01 = 11,
  // 20^02^10 = 32, 30^03^20 = 13.
  const Bytes firmware = {0x01, 0, 0, 0, 7, 0, 0, 0x10, 0, 0x11, 0x32, 0x13};
  // std::search is used because the blocks sit after the count word and need not be matched at
  // fixed offsets.
  EXPECT_TRUE(std::search(content.begin(), content.end(), loader.begin(), loader.end()) != content.end());
  EXPECT_TRUE(std::search(content.begin(), content.end(), firmware.begin(), firmware.end()) != content.end());
}

TEST(BirdWriter, TheToolDescramblesWhatItScrambled) {
  testsupport::TempDir temp;
  // Built the same way as the pattern= payload in the description, so it is the expected plain
  // firmware.
  const Bytes plain = BirdWriter::Pattern({0x5A, 0x00, 0xFF, 0x13, 0x77}, 1000);
  const std::string path = (temp.path() / "recovery.bird").string();
  std::istringstream description("firmware 0x4000 pattern=5A00FF1377:1000\n"
                                 "info build=7 version=1.0.0 serial=40F5849A model=HS-HUB4\n"
                                 "scramble 0xDEADBEEF 0x01234567 0x89ABCDEF 0x0BADF00D\n");
  ASSERT_TRUE(ParseBirdDescription(description, temp.str()).WriteFile(path));
  BirdFile file(path);
  const BirdBlock scrambled = file.FindBlocks(BirdFile::BLOCK_FIRMWARE).at(0);
  // data + 4 skips the address word; the scrambled payload must differ from the plain one.
  EXPECT_NE(Bytes(scrambled.data + 4, scrambled.data + scrambled.length), plain);
  const uint32_t key[4] = {0xDEADBEEF, 0x01234567, 0x89ABCDEF, 0x0BADF00D};
  // Descrambles with the same four words given to the scramble directive.
  file.DecodeFirmwareBlocks(key);
  const BirdBlock block = file.FindBlocks(BirdFile::BLOCK_FIRMWARE).at(0);
  EXPECT_EQ(block.address, 0x4000u);
  EXPECT_EQ(Bytes(block.data + 4, block.data + block.length), plain);
}

TEST(BirdDescription, BadLinesNameTheirNumber) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"\nfrobnicate\n", "line 2: unknown directive frobnicate"},
      {"loader\n", "line 1: wrong number of arguments"},
      {"firmware 0x1000 hex=ABC\n", "line 1: odd number of hex digits: ABC"},
      {"firmware zz\n", "line 1:"},
      {"firmware 0 fill=0xFF\n", "line 1: missing :SIZE in 0xFF"},
      {"firmware 0 file=/nonexistent/x\n", "line 1: cannot read /nonexistent/x"},
      {"info build=1\n", "line 1: missing "},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    try {
      ParseBirdDescription(in, ".");
      // Reached only when parsing did not throw.
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      // rfind at position 0 checks that the message starts with the expected text; the shorter
      // entries check only the line prefix.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

}  // namespace
