#include "BirdDescription.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "TempDir.h"

namespace {

using Bytes = BirdWriter::Bytes;

TEST(BirdDescription, EqualsTheWriterCalls) {
  testsupport::TempDir temp;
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
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{'b', 'i', 'r', 'd', 2, 7}));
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
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

}  // namespace
