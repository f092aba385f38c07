/*
 * Tests SummariseBirdFile on images built with BirdWriter and written into a temporary directory.
 * The cases cover a sound image described block by block and a loader-only recovery image. They
 * also cover damaged, foreign and empty files, whose defect must name the reason, and paths that
 * are not regular files.
 */
#include "BirdFileSummary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

class BirdFileSummaryTest : public ::testing::Test {
 protected:
  // The name lets each case in a loop write its own file, so no case reads another case's bytes.
  std::string Write(const Bytes& bytes, const char* name = "f.bird") {
    const std::string path = (temp_.path() / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  testsupport::TempDir temp_;
};

// The info block comes first, so blocks[0] is the info block and blocks[1] and blocks[2] are the
// loader and the firmware; with the serial offsets that makes four blocks.
BirdWriter Generic() {
  BirdWriter writer;
  writer.AddInfo("1234", "2.12.5", 0xEFCFADFA, "HS-CTL4")
      .AddLoader(0x20000000, BirdWriter::Pattern({0xAA, 0x55}, 300), 1)
      .AddFirmware(0x00010000, BirdWriter::Pattern({1, 2, 3}, 4096), 2)
      .AddSerialOffsets(0x00010010, 0x00010040);
  return writer;
}

TEST_F(BirdFileSummaryTest, SoundFileIsDescribedBlockByBlock) {
  const BirdFileSummary summary = SummariseBirdFile(Write(Generic().File()));
  EXPECT_TRUE(summary.Sound()) << summary.defect;
  EXPECT_TRUE(summary.header_valid);
  EXPECT_EQ(summary.format_version, 0x0101);
  ASSERT_TRUE(summary.has_info);
  EXPECT_EQ(summary.build, 1234u);
  EXPECT_EQ(summary.version, "2.12.5");
  EXPECT_EQ(summary.serial_number, 0xEFCFADFAu);
  EXPECT_EQ(summary.model, "HS-CTL4");
  EXPECT_EQ(summary.declared_block_count, 4u);
  ASSERT_EQ(summary.blocks.size(), 4u);
  // Loader and firmware sizes are what goes to the chip: without the
  // address word that leads their data.
  const BirdFileSummary::Block& loader = summary.blocks[1];
  EXPECT_EQ(loader.type, 0);
  EXPECT_EQ(loader.flags, 1);
  EXPECT_EQ(loader.address, 0x20000000u);
  EXPECT_EQ(loader.size, 300u);
  const BirdFileSummary::Block& firmware = summary.blocks[2];
  EXPECT_EQ(firmware.type, 1);
  EXPECT_EQ(firmware.flags, 2);
  EXPECT_EQ(firmware.address, 0x00010000u);
  EXPECT_EQ(firmware.size, 4096u);
  // The info block has no address word, so its size is its whole length.
  EXPECT_EQ(summary.blocks[0].size, 64u);
  ASSERT_TRUE(summary.serial_offsets);
  EXPECT_EQ(summary.serial_offsets->serial_number_address, 0x00010010u);
  EXPECT_EQ(summary.serial_offsets->descriptor_address, 0x00010040u);
}

// With a loader and no firmware, Defect is non-empty but LoaderDefect is empty, so the summary
// finds no defect. No serial-offsets block is added, so serial_offsets stays empty.
TEST_F(BirdFileSummaryTest, LoaderOnlyRecoveryImageIsSound) {
  BirdWriter writer;
  writer.AddInfo("77", "1.0.0", 0xEFCFADFA, "HS-CTL4").AddLoader(0x20000000, Bytes(64, 0x5A));
  const BirdFileSummary summary = SummariseBirdFile(Write(writer.File()));
  EXPECT_TRUE(summary.Sound()) << summary.defect;
  EXPECT_FALSE(summary.serial_offsets);
}

// A half-length file passes the header check but fails to decompress, so loaded stays false. The
// foreign and empty files stop at the header. The last three load in full and are refused by
// Defect, so loaded is true.
TEST_F(BirdFileSummaryTest, DefectsNameTheReason) {
  const Bytes whole = Generic().File();
  const struct {
    const char* name;
    Bytes bytes;
    const char* defect;
    bool loaded;
  } cases[] = {
      {"truncated", Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)),
       "its compressed content is cut short or damaged", false},
      {"foreign", Bytes{'P', 'K', 3, 4, 0, 0, 0, 0}, "it has no BIRD header", false},
      {"empty", Bytes{}, "it has no BIRD header", false},
      {"wrong count", BirdWriter(Generic()).SetReportedCount(7).File(), "it holds 4 blocks where it says 7", true},
      {"cut block", BirdWriter(Generic()).CutContent(200).File(), "its content ends inside a block", true},
      {"info only", BirdWriter().AddInfo("1", "1.0", 1, "HS").File(), "it holds neither firmware nor a loader",
       true},
  };
  for (const auto& c : cases) {
    const BirdFileSummary summary = SummariseBirdFile(Write(c.bytes, c.name));
    EXPECT_FALSE(summary.Sound()) << c.name;
    EXPECT_NE(summary.defect.find(c.defect), std::string::npos) << c.name << ": " << summary.defect;
    EXPECT_EQ(summary.loaded, c.loaded) << c.name;
  }
}

// UnreadableReason classifies the path before anything opens it. Opening a FIFO for reading would
// wait for a writer, so the FIFO is reported instead.
TEST_F(BirdFileSummaryTest, PathsThatAreNotReadableFiles) {
  const std::string missing = (temp_.path() / "missing.bird").string();
  EXPECT_EQ(SummariseBirdFile(missing).defect, "the file does not exist");
  EXPECT_EQ(SummariseBirdFile(temp_.path().string()).defect, "the file is a directory");
  const std::string fifo = (temp_.path() / "pipe.bird").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(SummariseBirdFile(fifo).defect, "the file is not a regular file");
}

}  // namespace
