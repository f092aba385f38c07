/*
 * Tests BirdFile on images built with BirdWriter and written into a temporary directory, checking
 * return values, parsed fields and the lines logged under DEBUG_BirdFile. The cases follow the
 * load path: header check, decompression, block scan and image defects. They then cover what is
 * done to a loaded image in memory: serial-number patching against payload bounds, information
 * fields, descrambling, the vector checksum, pattern search and the block dump. One case feeds
 * hand-made content straight to ScanBlocks.
 */
#include "BirdFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "FdCapture.h"
#include "Log.h"
#include "LogCapture.h"
#include "TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::TempDir;

// Captures the BIRD reader's log lines.
class BirdFileTest : public ::testing::Test {
 protected:
  std::string Logged() { return log_.Text(); }
  std::string Write(const BirdWriter& writer, const char* name = "f.bird") {
    return WriteBytes(writer.File(), name);
  }
  // std::ofstream truncates an existing file, so the VerifyFile loop can reuse f.bird for every
  // case.
  std::string WriteBytes(const Bytes& bytes, const char* name = "f.bird") {
    const std::string path = (temp_.path() / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  bool Contains(const std::string& line) { return log_.Contains(line); }

  TempDir temp_;
  testsupport::LogCapture log_{DEBUG_BirdFile};
};

// Four blocks in file order: a loader of 100 payload bytes (length 104 with its address word) and
// firmware of 300 bytes (304). Then come the 64-byte info block and firmware of 50 bytes with
// flags left at 0 (54).
BirdWriter Typical() {
  BirdWriter writer;
  writer.AddLoader(0x20000000, BirdWriter::Pattern({0xAA, 0x55}, 100), 1)
      .AddFirmware(0x1000, BirdWriter::Pattern({1, 2, 3}, 300), 2)
      .AddInfo("1234", "2.12.4", 0x40F5849A, "HS-HUB4")
      .AddFirmware(0x8000, Bytes(50, 0xFF));
  return writer;
}

TEST_F(BirdFileTest, LoadsBlocksAndInformation) {
  const std::string path = Write(Typical());
  BirdFile bird(path);
  EXPECT_EQ(bird.Path(), path);
  EXPECT_EQ(bird.Signature(), 0x62697264u);
  EXPECT_EQ(bird.Version(), 0x0101u);
  EXPECT_EQ(bird.BlockCount(), 4u);
  ASSERT_EQ(bird.Blocks().size(), 4u);
  const BirdBlock& loader = bird.Blocks()[0];
  EXPECT_EQ(loader.type, BirdFile::BLOCK_LOADER);
  EXPECT_EQ(loader.flags, 1);
  EXPECT_EQ(loader.length, 104u);
  EXPECT_EQ(loader.address, 0x20000000u);
  EXPECT_EQ(loader.data[0], 0x20);  // data starts at the address word
  EXPECT_EQ(loader.data[4], 0xAA);
  // The info block carries no load address, so its address reads as 0.
  EXPECT_EQ(bird.Blocks()[2].address, 0u);

  const auto firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(firmware.size(), 2u);
  EXPECT_EQ(firmware[0].address, 0x1000u);
  EXPECT_EQ(firmware[0].flags, 2);
  EXPECT_EQ(firmware[1].address, 0x8000u);
  EXPECT_TRUE(bird.FindBlocks(BirdFile::BLOCK_LOADER_START).empty());

  EXPECT_EQ(bird.GetBuild(), 1234u);
  EXPECT_EQ(bird.GetVersion(), "2.12.4");
  EXPECT_EQ(bird.GetSerialNumber(), 0x40F5849Au);
  EXPECT_TRUE(bird.ValidateSerialNumber(0x40F5849A));
  EXPECT_FALSE(bird.ValidateSerialNumber(0x40F5849B));
  EXPECT_FALSE(bird.HasSerialOffsets());

  const std::string log = Logged();
  // Type and flags are logged as two hex digits and the length in decimal, and each information
  // field is padded to 16 characters inside brackets. Only this start is compared, because the
  // checksum value that follows is not known here.
  const std::string expected_start = "BIRDFILE: Loading File [" + path +
                                     "]\nBIRDFILE:\t\t File reports 4 blocks\n"
                                     "BIRDFILE: Bird file objects:\n"
                                     "BIRDFILE: \t\tType Flags Length\n"
                                     "BIRDFILE:\t\t 00   01   104\n"
                                     "BIRDFILE:\t\t 01   02   304\n"
                                     "BIRDFILE:\t\t 04   00   64\n"
                                     "BIRDFILE:\t\t \t[1234            ]\n"
                                     "BIRDFILE:\t\t \t[2.12.4          ]\n"
                                     "BIRDFILE:\t\t \t[40F5849A        ]\n"
                                     "BIRDFILE:\t\t \t[HS-HUB4         ]\n"
                                     "BIRDFILE:\t\t 01   00   54\n"
                                     "BIRDFILE:\t\t File checksum ";
  EXPECT_EQ(log.substr(0, expected_start.size()), expected_start);
  // A well-formed file logs no parsing mismatch.
  EXPECT_EQ(log.find("mismatch"), std::string::npos);
}

// Block data pointers point into the heap buffer held by content_. A move hands that buffer over,
// so the pointers stay inside the new owner's content after the source is destroyed.
TEST_F(BirdFileTest, BlockPointersSurviveMoves) {
  BirdFile target;
  EXPECT_EQ(target.BlockCount(), 0u);
  EXPECT_TRUE(target.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty());
  {
    BirdFile loaded(Write(Typical()));
    target = std::move(loaded);
  }
  BirdFile moved(std::move(target));
  const BirdBlock firmware = moved.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0];
  EXPECT_GE(firmware.data, moved.Content());
  EXPECT_LT(firmware.data, moved.Content() + moved.ContentSize());
  // Offsets 4 and 6 are the first and third payload bytes of the pattern {1, 2, 3}, after the
  // address word.
  EXPECT_EQ(firmware.data[4], 1);
  EXPECT_EQ(firmware.data[6], 3);
}

// Only a lower-case "bird" and two non-zero version bytes count. Bytes after the six-byte header
// are ignored, and a shorter file fails.
TEST_F(BirdFileTest, VerifyFileChecksTheHeaderOnly) {
  const struct {
    Bytes bytes;
    bool valid;
  } cases[] = {
      {{'b', 'i', 'r', 'd', 0x02, 0x07}, true},
      {{'b', 'i', 'r', 'd', 0x01, 0x01, 0xDE, 0xAD}, true},
      {{'b', 'i', 'r', 'd', 0x00, 0x01}, false},
      {{'b', 'i', 'r', 'd', 0x01, 0x00}, false},
      {{'B', 'I', 'R', 'D', 0x01, 0x01}, false},
      {{'b', 'i', 'r', 'd', 0x01}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(BirdFile::VerifyFile(WriteBytes(c.bytes)), c.valid);
  // A missing file makes the check return false and log that the file cannot be opened; it does
  // not throw.
  EXPECT_FALSE(BirdFile::VerifyFile((temp_.path() / "missing").string()));
  EXPECT_TRUE(Contains("BIRDFILE: Error - cannot open bird file: '"));
}

TEST_F(BirdFileTest, FilesThatDoNotLoad) {
  Bytes truncated = Typical().File();
  truncated.resize(truncated.size() - 10);
  Bytes corrupt = Typical().File();
  corrupt[20] ^= 0xFF;
  // The zlib codes are -5 (Z_BUF_ERROR) and -3 (Z_DATA_ERROR). Z_BUF_ERROR comes from a stream
  // that ends early: none after the header, or the last 10 bytes cut. Z_DATA_ERROR comes from byte
  // 20, past the header, being flipped.
  const struct {
    const char* name;
    Bytes bytes;
    std::string line;
  } cases[] = {
      {"header_only", {'b', 'i', 'r', 'd', 1, 1}, "BIRDFILE: Error (-5) decompressing bird file.\n"},
      {"shorter_than_header", {'b', 'i', 'r'}, "is shorter than the 6 byte header\n"},
      {"empty", {}, "is shorter than the 6 byte header\n"},
      {"truncated_stream", truncated, "BIRDFILE: Error (-5) decompressing bird file.\n"},
      {"corrupt_stream", corrupt, "BIRDFILE: Error (-3) decompressing bird file.\n"},
  };
  for (const auto& c : cases) {
    BirdFile bird;
    const std::string path = WriteBytes(c.bytes, c.name);
    // Every case throws, so only the logged line tells the cases apart.
    EXPECT_THROW(BirdFile{path}, std::runtime_error) << c.name;
    EXPECT_TRUE(Contains(c.line)) << c.name << "\n" << Logged();
  }
  // A missing path also throws the generic message, after logging that the file was not found.
  try {
    BirdFile bird((temp_.path() / "absent").string());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to load bird data");
  }
  EXPECT_TRUE(Contains("BIRDFILE: BIRD file not found ["));
}

TEST_F(BirdFileTest, ParseMismatchesAreLoggedButLoad) {
  BirdWriter writer = Typical();
  // The 4-byte checksum and 3 extra bytes make 7. Read as a 5-byte block header they leave 2, the
  // remaining count that is logged.
  writer.SetReportedCount(7).SetTrailing({1, 2, 3});
  BirdFile bird(Write(writer));
  // BlockCount is the number of blocks actually parsed, not the 7 the content claims.
  EXPECT_EQ(bird.BlockCount(), 4u);
  // The leftover bytes make the checksum look like the start of one more
  // block, which claims more bytes than remain.
  EXPECT_TRUE(Contains("BIRDFILE: Block parsing mismatch in data size. (2 bytes remaining)\n"))
      << Logged();
  EXPECT_TRUE(Contains("BIRDFILE: Block parsing mismatch in number of blocks. (4 != 7)\n"));
}

TEST_F(BirdFileTest, DefectsThatMakeAnImageUnfitForAModule) {
  const size_t whole = Typical().Content().size();
  BirdWriter loader_only;
  // A loader without firmware fits a recovery image: Defect reports no firmware while LoaderDefect
  // finds nothing.
  loader_only.AddLoader(0x20000000, Bytes(40, 0xAB)).AddInfo("1", "1.0.0", 1, "HS-HUB4");
  BirdWriter address_only;
  // A firmware block holding only its address word counts as no firmware, and with no loader the
  // image fails both checks.
  address_only.AddFirmware(0x1000, {}).AddInfo("1", "1.0.0", 1, "HS-HUB4");
  // A recovery loader image starts a loader in a chip's RAM: it needs a
  // loader, and no firmware.
  const struct {
    const char* name;
    BirdWriter writer;
    std::string defect;
    std::string loader_defect;
  } cases[] = {
      {"sound", Typical(), "", ""},
      {"content_ends_inside_a_block", Typical().CutContent(whole - 30), "its content ends inside a block",
       "its content ends inside a block"},
      {"fewer_blocks_than_counted", Typical().SetReportedCount(5), "it holds 4 blocks where it says 5",
       "it holds 4 blocks where it says 5"},
      {"bytes_after_the_checksum", Typical().SetTrailing({1, 2, 3, 4, 5, 6, 7, 8}),
       "its content ends inside a block", "its content ends inside a block"},
      {"no_firmware_block", loader_only, "it holds no firmware", ""},
      {"firmware_without_bytes", address_only, "it holds no firmware", "it holds no loader"},
  };
  for (const auto& c : cases) {
    BirdFile bird(Write(c.writer, c.name));
    EXPECT_EQ(bird.Defect(), c.defect) << c.name;
    EXPECT_EQ(bird.LoaderDefect(), c.loader_defect) << c.name;
    // The same verdict from the bytes in memory, as a download is checked.
    const Bytes file = c.writer.File();
    BirdFile in_memory;
    // LoadBytes succeeds for every case; faults are reported by Defect, not by a failed load.
    EXPECT_TRUE(in_memory.LoadBytes(file.data(), file.size())) << c.name;
    EXPECT_EQ(in_memory.Defect(), c.defect) << c.name;
  }
  // With no bytes LoadBytes fails, and Defect then reports that the image did not load rather than
  // naming a block fault.
  BirdFile empty;
  EXPECT_FALSE(empty.LoadBytes(nullptr, 0));
  EXPECT_EQ(empty.Defect(), "it does not load");
}

TEST_F(BirdFileTest, OnlyRegularFilesAreRead) {
  // A FIFO would keep the reader waiting for a writer for ever.
  const std::string fifo = (temp_.path() / "pipe.bird").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer appears, so this test would hang rather than
  // fail unless the type is checked first.
  EXPECT_THROW(BirdFile{fifo}, std::runtime_error);
  EXPECT_THROW(BirdFile{temp_.str()}, std::runtime_error);  // a directory
  EXPECT_TRUE(Contains("is not a regular file\n")) << Logged();
}

TEST_F(BirdFileTest, BlockRunningPastTheContentEndsTheParse) {
  // Hand-made content: one good block, then one claiming 1000 bytes.
  Bytes content = {0, 0, 0, 2, 0x04, 0, 0, 0, 2, 'h', 'i', 0x01, 0, 0, 0x03, 0xE8, 1, 2, 3, 4};
  // Traced from these bytes: a big-endian count of 2, then the info block with a type byte and
  // four bytes ending in its length 2, holding "hi". The second block's header ends in 0x03E8,
  // which is 1000, far more than the 4 bytes left, so the scan stops after one block.
  BirdFile bird;
  EXPECT_FALSE(bird.ScanBlocks(content.data(), static_cast<uint32_t>(content.size())));
  EXPECT_EQ(bird.BlockCount(), 1u);
  EXPECT_TRUE(Contains("BIRDFILE: Block parsing mismatch in data size. (4 bytes remaining)\n"));
  EXPECT_TRUE(Contains("BIRDFILE: Block parsing mismatch in number of blocks. (1 != 2)\n"));

  // A firmware block too short for its load address.
  Bytes short_firmware = {0, 0, 0, 1, 0x01, 0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 0};
  // The count is 1, then a firmware block of length 2, too short for its 4-byte address word, so
  // it is rejected and no block is counted.
  EXPECT_FALSE(bird.ScanBlocks(short_firmware.data(), static_cast<uint32_t>(short_firmware.size())));
  EXPECT_EQ(bird.BlockCount(), 0u);
  // Two bytes cannot hold the 4-byte block count.
  Bytes tiny = {0, 0};
  EXPECT_FALSE(bird.ScanBlocks(tiny.data(), 2));
}

TEST_F(BirdFileTest, HighlyCompressibleImageLoads) {
  // 4 MiB of erased flash with a little code: far better than 8:1.
  Bytes image(4 << 20, 0xFF);
  for (size_t i = 0; i < 4096; ++i) image[i] = static_cast<uint8_t>(i * 7);
  BirdWriter writer;
  writer.AddFirmware(0, image);
  const Bytes file = writer.File();
  // Confirms the file compresses more than 200:1, so the load below has to expand the stream that
  // far.
  ASSERT_GT(image.size() / file.size(), 200u);
  BirdFile bird(WriteBytes(file));
  const auto firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(firmware.size(), 1u);
  // The payload starts after the 4-byte address word and must come back byte for byte.
  EXPECT_EQ(Bytes(firmware[0].data + 4, firmware[0].data + 4 + image.size()), image);
}

TEST_F(BirdFileTest, ContentAboveTheLimitIsRefused) {
  BirdWriter writer;
  // A payload of kMaxContentSize bytes, plus its address word and block header, puts the content
  // over the limit.
  writer.AddFirmware(0, Bytes(BirdFile::kMaxContentSize, 0xFF));
  // EXPECT_THROW on std::runtime_error also accepts BirdFileTooLarge, which derives from it.
  EXPECT_THROW(BirdFile{Write(writer)}, std::runtime_error);
  EXPECT_TRUE(Contains("BIRDFILE: Error (-5) decompressing bird file.\n"));
}

// Firmware at 0x1000 with 256 payload bytes: its payload ends at 0x1100.
BirdWriter Generic(uint32_t serial_address, uint32_t descriptor_address) {
  BirdWriter writer;
  writer.AddFirmware(0x1000, BirdWriter::Pattern({0x11, 0x22, 0x33, 0x44}, 256))
      .AddSerialOffsets(serial_address, descriptor_address)
      .AddInfo("1", "1.0.0", 0, "HS-HUB4");
  return writer;
}

// The serial 0x0A1B2C3D as the little-endian word the firmware holds, and
// its digits as the descriptor holds them (every other byte).
const Bytes kWord = {0x3D, 0x2C, 0x1B, 0x0A};
const std::string kDigits = "0A1B2C3D";

struct Patch {
  uint32_t address;  // in module memory
  uint8_t value;
};

// Expected patches for bytes first to last of the serial word, with byte i at address + i. A
// partial range stands for a word cut off by a payload edge.
std::vector<Patch> WordAt(uint32_t address, int first = 0, int last = 3) {
  std::vector<Patch> patches;
  for (int i = first; i <= last; ++i) patches.push_back({address + i, kWord[i]});
  return patches;
}

// Digit i goes to address + 2 * i, so the eight digits span address to address + 14.
std::vector<Patch> DigitsAt(uint32_t address, int first = 0, int last = 7) {
  std::vector<Patch> patches;
  for (int i = first; i <= last; ++i) patches.push_back({address + 2 * i, static_cast<uint8_t>(kDigits[i])});
  return patches;
}

// Every firmware payload as it must be after patching: the bytes before,
// with each patch that falls inside a payload applied.
void ExpectPatched(const BirdFile& bird, const std::vector<Bytes>& before, const std::vector<Patch>& patches,
                   const char* name) {
  const auto blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(blocks.size(), before.size()) << name;
  for (size_t b = 0; b < blocks.size(); ++b) {
    Bytes expected = before[b];
    for (const Patch& patch : patches) {
      // A patch at address A lands at data[4 + A - block address], and only addresses below
      // address + length - 4 lie in the payload. 64-bit sums keep a block ending at 4 GiB from
      // wrapping to 0.
      const uint64_t at = uint64_t{patch.address};
      if (at >= blocks[b].address && at < uint64_t{blocks[b].address} + blocks[b].length - 4)
        expected[4 + (at - blocks[b].address)] = patch.value;
    }
    EXPECT_EQ(Bytes(blocks[b].data, blocks[b].data + blocks[b].length), expected) << name << " block " << b;
  }
}

// Copies each block's data, address word included, before patching, because the patch writes into
// the same buffer the blocks point into.
std::vector<Bytes> FirmwareData(const BirdFile& bird) {
  std::vector<Bytes> data;
  for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE))
    data.emplace_back(block.data, block.data + block.length);
  return data;
}

TEST_F(BirdFileTest, SerialNumberPatchingTouchesPayloadBytesOnly) {
  // The payload covers 0x1000 to 0x10FF. A word at 0x10FD keeps bytes 0 to 2 and drops byte 3,
  // which falls at 0x1100. At 0x0FFE only bytes 2 and 3 land, at 0x1000 and 0x1001. At 0x0FF0 the
  // word ends at 0x0FF3, so nothing changes, yet the call returns true. Digits at 0x10F4 keep
  // digits 0 to 5. A descriptor wholly outside the payload makes the call return false.
  const struct {
    const char* name;
    uint32_t serial_address, descriptor_address;
    bool result;
    std::vector<Patch> patches;
  } cases[] = {
      {"last_payload_word", 0x10FC, 0, true, WordAt(0x10FC)},
      {"straddling_the_payload_end", 0x10FD, 0, true, WordAt(0x10FD, 0, 2)},
      {"two_bytes_below_the_block", 0x0FFE, 0, true, WordAt(0x0FFE, 2, 3)},
      {"below_the_block_still_true", 0x0FF0, 0, true, {}},
      {"descriptor_fits", 0, 0x10F0, true, DigitsAt(0x10F0)},
      {"descriptor_straddling_the_end", 0, 0x10F4, true, DigitsAt(0x10F4, 0, 5)},
      {"descriptor_outside", 0, 0x2000, false, {}},
      {"both", 0x1000, 0x1010, true, [] {
         auto patches = WordAt(0x1000);
         for (const Patch& p : DigitsAt(0x1010)) patches.push_back(p);
         return patches;
       }()},
  };
  for (const auto& c : cases) {
    BirdFile bird(Write(Generic(c.serial_address, c.descriptor_address), c.name));
    EXPECT_TRUE(bird.HasSerialOffsets());
    EXPECT_EQ(bird.SerialNumberAddress(), c.serial_address);
    EXPECT_EQ(bird.DescriptorAddress(), c.descriptor_address);
    const std::vector<Bytes> before = FirmwareData(bird);
    EXPECT_EQ(bird.ReplaceSerialNumber(0x0A1B2C3D), c.result) << c.name;
    ExpectPatched(bird, before, c.patches, c.name);
    EXPECT_EQ(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0].address, 0x1000u) << c.name;  // address word kept
  }
  // The old serial is read little-endian from the payload: the pattern bytes 11 22 33 44 at 0x1000
  // or 0x10FC log as 44332211.
  EXPECT_TRUE(Contains("BIRDFILE: updating serial number from 44332211 ==> 0A1B2C3D\n"));
  // Addresses are logged in decimal, so 4348 is 0x10FC, the first case's serial address.
  EXPECT_TRUE(Contains("BIRDFILE: Offsets: Serial number: 4348, Descriptor: 0\n"));
}

TEST_F(BirdFileTest, SerialFieldStraddlingTwoBlocksIsPatchedInBoth) {
  BirdWriter writer;
  writer.AddFirmware(0x1000, BirdWriter::Pattern({0x11, 0x22}, 256))
      .AddFirmware(0x1100, BirdWriter::Pattern({0x33, 0x44}, 256))
      .AddSerialOffsets(0x10FE, 0x10FA)
      .AddInfo("1", "1.0.0", 0, "HS-HUB4");
  BirdFile bird(Write(writer));
  const std::vector<Bytes> before = FirmwareData(bird);
  EXPECT_TRUE(bird.ReplaceSerialNumber(0x0A1B2C3D));
  // The word at 0x10FE puts bytes 0 and 1 at the end of the first block and bytes 2 and 3 at
  // 0x1100 and 0x1101 in the second. The digits from 0x10FA put three in the first block (0x10FA,
  // 0x10FC, 0x10FE) and five in the second.
  std::vector<Patch> patches = WordAt(0x10FE);
  for (const Patch& p : DigitsAt(0x10FA)) patches.push_back(p);
  ExpectPatched(bird, before, patches, "straddling");
  const auto blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  EXPECT_EQ(blocks[1].address, 0x1100u);
  EXPECT_EQ(bird::GetInt(blocks[1].data), 0x1100u);  // the second block's address word too
}

TEST_F(BirdFileTest, PatchingNearTheTopOfTheAddressSpaceDoesNotWrap) {
  BirdWriter writer;
  // The first block ends exactly at the top of the 32-bit address space, and the block at address
  // 0 is where wrapped addresses would land.
  writer.AddFirmware(0xFFFFFF00, BirdWriter::Pattern({0x55}, 256))
      .AddFirmware(0x0, BirdWriter::Pattern({0x66}, 16))
      .AddSerialOffsets(0xFFFFFFFE, 0)
      .AddInfo("1", "1.0.0", 0, "HS-HUB4");
  BirdFile bird(Write(writer));
  const std::vector<Bytes> before = FirmwareData(bird);
  EXPECT_TRUE(bird.ReplaceSerialNumber(0x0A1B2C3D));
  // The word's last two bytes would sit above 4 GiB: they go nowhere, and
  // certainly not to address 0.
  ExpectPatched(bird, before, WordAt(0xFFFFFFFE, 0, 1), "top");
}

TEST_F(BirdFileTest, ModelIsAPrefixOfTheFileField) {
  BirdWriter writer;
  writer.AddInfo("1", "1.0", 1, "ABC-12");
  BirdFile bird(Write(writer));
  const struct {
    const char* model;
    bool matches;
  } cases[] = {{"ABC-12", true}, {"ABC", true}, {"", true}, {"ABC-123", false},
               {"abc", false},   {"ABC-12           X", false}};
  // The empty string and "ABC" match. A longer name, lower case, or extra text after blanks does
  // not.
  for (const auto& c : cases) EXPECT_EQ(bird.ValidateModel(c.model), c.matches) << c.model;
  // The log shows the file's model first, then the one asked for.
  EXPECT_TRUE(Contains("Model matches model number ([ABC-12] == [ABC])\n"));

  // Without an info block every query gives its empty value, and even the empty model does not
  // match.
  BirdFile no_info(Write(BirdWriter().AddFirmware(0, {1}), "no_info"));
  EXPECT_FALSE(no_info.ValidateModel(""));
  EXPECT_EQ(no_info.GetBuild(), 0u);
  EXPECT_EQ(no_info.GetSerialNumber(), 0u);
  EXPECT_EQ(no_info.GetVersion(), "");
}

TEST_F(BirdFileTest, InformationFields) {
  const struct {
    std::string build, version, model;
    uint32_t serial;
    uint32_t build_value;
    std::string version_text;
  } cases[] = {
      {"  99528558", "1.2.3 beta", "M", 0x1A2B3C, 99528558, "1.2.3"},
      {"12x4", "2.12.4", "M", 0, 12, "2.12.4"},
      {"123456789012345", "abcdefghijklmnop", "M", 0xFFFFFFFF, 2249056121u /* wraps as the 32-bit field does */, "abcdefghijklmno"},
  };
  // For the build, leading blanks are skipped and reading stops at the first non-digit, so "12x4"
  // gives 12, and 123456789012345 modulo 2^32 is 2249056121. The version stops at the first blank,
  // and a 16-character version comes back as its first 15.
  for (const auto& c : cases) {
    BirdWriter writer;
    writer.AddInfo(c.build, c.version, c.serial, c.model);
    BirdFile bird(Write(writer));
    EXPECT_EQ(bird.GetBuild(), c.build_value) << c.build;
    EXPECT_EQ(bird.GetVersion(), c.version_text);
    EXPECT_EQ(bird.GetSerialNumber(), c.serial);
  }
}

TEST_F(BirdFileTest, DescramblingChainsAndRestartsPerBlock) {
  const Bytes scrambled = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  BirdWriter writer;
  writer.AddFirmware(0x100, scrambled).AddLoader(0x200, scrambled).AddFirmware(0x300, scrambled);
  BirdFile bird(Write(writer));
  // The expected bytes fit each output byte being the scrambled byte XOR the previous output byte
  // XOR the next key byte, with key bytes 01, 02, 03, 04 and then zeros; for example 0x30 ^ 0x33 ^
  // 0x03 = 0x00.
  const uint32_t key[4] = {0x01020304, 0, 0, 0};
  EXPECT_TRUE(bird.DecodeFirmwareBlocks(key));
  const Bytes decoded = {0x11, 0x33, 0x00, 0x44, 0x14, 0x74};
  // Both firmware blocks decode to the same bytes, so the chain starts afresh in each block, and
  // their address words are left as they were.
  for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
    EXPECT_EQ(bird::GetInt(block.data), block.address);
    EXPECT_EQ(Bytes(block.data + 4, block.data + block.length), decoded);
  }
  // The loader between them is not descrambled.
  const BirdBlock loader = bird.FindBlocks(BirdFile::BLOCK_LOADER)[0];
  EXPECT_EQ(Bytes(loader.data + 4, loader.data + loader.length), scrambled);
}

TEST_F(BirdFileTest, VectorChecksum) {
  Bytes vectors;
  // Eight little-endian words; the 0xDEAD in word 5 is left out of the sum below.
  const uint32_t words[8] = {0x20001000, 0x101, 0x201, 0x301, 0x401, 0xDEAD, 0x601, 0};
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) vectors.push_back(static_cast<uint8_t>(w >> (8 * i)));
  BirdWriter writer;
  writer.AddFirmware(0, vectors).AddFirmware(0x400, vectors);
  BirdFile bird(Write(writer));
  EXPECT_TRUE(bird.ReplaceVectorChecksum());
  const auto blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  uint32_t sum = 0;
  // After the call, words 0 to 4, 6 and 7 of the block at address 0 sum to 0 modulo 2^32.
  for (int i : {0, 1, 2, 3, 4, 6, 7}) {
    const uint8_t* w = blocks[0].data + 4 + 4 * i;
    sum += static_cast<uint32_t>(w[0] | w[1] << 8 | w[2] << 16 | w[3] << 24);
  }
  EXPECT_EQ(sum, 0u);
  EXPECT_EQ(blocks[1].data[4 + 28], 0);  // only the block at address 0
}

TEST_F(BirdFileTest, ValidateDataAndDump) {
  BirdWriter writer;
  writer.AddFirmware(0x10, {'a', 'b', 'c', 'a', 'b'}).AddFirmware(0x20, {'x'});
  BirdFile bird(Write(writer));
  const uint8_t pattern[] = {'a', 'b'};
  EXPECT_TRUE(bird.ValidateData(pattern, 2));
  // Positions count from the start of block data, address word included, so the first payload byte
  // is at 4.
  EXPECT_TRUE(Contains("Found data at 4\n"));
  EXPECT_FALSE(Contains("Found data at 7\n"));  // the last start position is excluded
  const uint8_t absent[] = {'z'};
  EXPECT_FALSE(bird.ValidateData(absent, 1));

  // Captures file descriptor 1, because DumpBlocks writes to standard output rather than to the
  // log.
  testsupport::FdCapture out(1, testsupport::FdCapture::Kind::Pipe);
  bird.DumpBlocks(BirdFile::BLOCK_FIRMWARE);
  // Each block is dumped from its address word (big-endian 00 00 00 10) onward, with the printable
  // characters after the hex.
  EXPECT_EQ(out.Read(), "BIRDFILE: BLOCK DUMP [" + bird.Path() +
                            "]\n \r\n000000: 00 00 00 10 61 62 63 61 62      abcab\n"
                            " \r\n000000: 00 00 00 20 78      x\n\n");
}

}  // namespace
