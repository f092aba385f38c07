// The LPC serial ISP client against the simulated LPC17xx boot ROM on a
// pseudo-terminal, and its codec and tables on their own.
#include "NXPSerialClass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <vector>

#include "LogCapture.h"
#include "LpcUartRom.h"
#include "Log.h"
#include "PacedLine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is (i * 13 + 7) mod 256: 7, 20, 33, and so on. Because 13 is odd, any 256 bytes in a row
// are all different, so a shifted or repeated block shows.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 7);
  return bytes;
}

uint32_t Sum(const Bytes& bytes, size_t from, size_t to) {
  // Sums [from, to) into an unsigned total that wraps like the client's 32-bit checksum.
  return std::accumulate(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to), 0u);
}

// The ROM on its line.
class LpcRom : public bootrom::LpcUartRom {
 public:
  explicit LpcRom(bootrom::LpcIspOptions options = {}, uint32_t baud = 0) : LpcUartRom(std::move(options), baud) {
    // A failed Open is reported, but the object is still built.
    EXPECT_TRUE(Open());
  }
};

class NXPSerialTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here returns only from Start, so the calling test carries on and its
  // later checks fail as well.
  void Start(bootrom::LpcIspOptions options = {}) {
    rom_ = std::make_unique<LpcRom>(options);
    ASSERT_EQ(client_.Connect(rom_->path(), 115200), aErrNone);
    ASSERT_EQ(client_.Sync(), aErrNone);
  }
  std::unique_ptr<LpcRom> rom_;
  NXPSerialClass client_;
};

TEST(NXPSerialCodec, TransmissionWait) {
  // Pins the macro's values for a short and a longer message at a fast rate, and for the longer
  // one at a slow rate.
  EXPECT_EQ(WAIT_TIME_MS(14, 115200), 2u);
  EXPECT_EQ(WAIT_TIME_MS(63, 115200), 6u);
  EXPECT_EQ(WAIT_TIME_MS(63, 2400), 244u);
}

TEST(NXPSerialCodec, UUEncodingVectors) {
  char line[16];
  const uint8_t zeros[3] = {0, 0, 0};
  // A count of 3 gives the length character '#' (3 + 32); three zero bytes give four '`', never
  // spaces.
  EXPECT_EQ(NXPSerialClass::uuencode(line, zeros, 3), 3u);
  EXPECT_STREQ(line, "#````");
  const uint8_t ff = 0xFF;
  NXPSerialClass::uuencode(line, &ff, 1);
  // 0xFF, padded to 0xFF0000, splits into 63, 48, 0 and 0: '_', 'P' and two '`'.
  EXPECT_STREQ(line, "!_P``");
  EXPECT_EQ(NXPSerialClass::uuchar(0), '`');
  EXPECT_EQ(NXPSerialClass::uuchar(1), '!');
  EXPECT_EQ(NXPSerialClass::uuchar(64 + 5), '%');  // only the low six bits count
}

TEST(NXPSerialCodec, UUDecodingRoundTripsAndRespectsCapacity) {
  const Bytes bytes = Pattern(45);
  char line[80];
  NXPSerialClass::uuencode(line, bytes.data(), bytes.size());
  Bytes decoded(45);
  // A full 45-byte line comes back byte for byte.
  EXPECT_EQ(NXPSerialClass::uudecode(decoded.data(), decoded.size(), line), 45u);
  EXPECT_EQ(decoded, bytes);
  EXPECT_EQ(NXPSerialClass::uudecode(decoded.data(), 44, line), 0u);  // too small: nothing
  testsupport::LogCapture log(DEBUG_NXPSerial);
  // 'M' announces 45 bytes, but only one group follows: the decoder logs, stops, and still returns
  // 45.
  EXPECT_EQ(NXPSerialClass::uudecode(decoded.data(), decoded.size(), "M!!!!"), 45u);  // a line cut short
  EXPECT_TRUE(log.Contains("Error buffer overrun\n"));
}

TEST(NXPSerialTables, CopyLengthAndSectors) {
  const struct {
    uint32_t count, length;
  } copies[] = {{1, 256}, {256, 256}, {300, 512}, {1000, 1024}, {4096, 4096}, {4097, 4097}};
  // The cases cover a count below the smallest size, counts equal to a size, counts between sizes,
  // and one past 4096, which stays as it is.
  for (const auto& c : copies) EXPECT_EQ(NXPSerialClass::CopyLength(c.count), c.length) << c.count;
  const struct {
    uint32_t address, sector;
  } sectors[] = {{0, 0}, {0x0FFF, 0}, {0x1000, 1}, {0xFFFF, 15}, {0x10000, 16}, {0x7FFFF, 29}, {0x80000, 30}};
  // Cases sit on both sides of the boundaries: 4 KiB sectors up to 0xFFFF, sector 16 from 0x10000,
  // 29 at the byte before 0x80000, and 30 from there.
  for (const auto& c : sectors) EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << c.address;
}

TEST(NXPSerialTables, ErrorTexts) {
  // Only the leading number counts, so a trailing line end is allowed. Codes outside the table, 25
  // and negative ones, share one text.
  EXPECT_STREQ(NXPSerialClass::GetErrorText("0\r\n"), "CMD_SUCCESS");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("19"), "CODE_READ_PROTECTION_ENABLED");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("25"), "Unknown error");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("-1"), "Unknown error");
}

TEST(NXPSerialConnect, ChoosesASupportedRate) {
  LpcRom rom;
  const struct {
    uint32_t requested, chosen;
  } cases[] = {{100000, 115200}, {460800, 9600}, {0, 2400}, {9600, 9600}, {230400, 230400}};
  for (const auto& c : cases) {
    NXPSerialClass client;
    EXPECT_EQ(client.Connect(rom.path(), c.requested), aErrNone);
    EXPECT_EQ(client.BaudRate(), c.chosen) << c.requested;
  }
  NXPSerialClass absent;
  // A path that does not exist gives aErrNotFound rather than a generic failure.
  EXPECT_EQ(absent.Connect("/nonexistent/tty", 115200), aErrNotFound);
}

TEST_F(NXPSerialTest, SyncThenTheDeviceIdentifier) {
  bootrom::LpcIspOptions options;
  // Words that use all 32 bits, plus a small one, so a truncated or reordered word would show.
  options.device_id = {0x01020304, 0xA0B0C0D0, 7, 0xFFFFFFFF};
  Start(options);
  ASSERT_EQ(client_.GetDeviceID(), aErrNone);
  EXPECT_EQ(std::vector<uint32_t>(client_.DeviceId(), client_.DeviceId() + 4),
            (std::vector<uint32_t>{0x01020304, 0xA0B0C0D0, 7, 0xFFFFFFFF}));
}

TEST(NXPSerialSync, NothingAnsweringFailsPromptly) {
  bootrom::PacedLine silent;  // a port where no boot ROM answers
  ASSERT_TRUE(silent.Open());
  // The line takes every byte and never answers.
  silent.Start([](uint8_t) {});
  NXPSerialClass client;
  ASSERT_EQ(client.Connect(silent.path(), 115200), aErrNone);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(client.Sync(), aErrNone);
  // Sync gives up within 2 s rather than waiting for an answer that never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  silent.Stop();
}

TEST_F(NXPSerialTest, ChipThatFallsSilentIsNoIdentifier) {
  bootrom::LpcIspOptions options;
  // With the ROM silent from 'N' on, GetDeviceID must fail rather than report an identifier.
  options.silent_after = 'N';
  Start(options);
  EXPECT_NE(client_.GetDeviceID(), aErrNone);  // not four zeros
}

TEST_F(NXPSerialTest, VersionAndPartNumber) {
  Start();
  uint8_t major = 0, minor = 0;
  // The simulated ROM's default version is 4.1.
  ASSERT_EQ(client_.GetBootLoaderVersion(&major, &minor), aErrNone);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 1);
  int64_t part = 0;
  ASSERT_EQ(client_.GetPartNumber(&part), aErrNone);
  EXPECT_EQ(part, 0x26013F37);
}

TEST_F(NXPSerialTest, WriteOfFourBytesIsOneLineAndOneChecksum) {
  Start();
  const Bytes bytes = {1, 2, 3, 250};
  // Four bytes fit on one line, so they form a single block.
  ASSERT_EQ(client_.Write(NXPSerialClass::WRITE_ADDRESS, 4, bytes.data()), aErrNone);
  EXPECT_EQ(rom_->rom().DataLines(), 1);
  // The checksum is 1 + 2 + 3 + 250 = 256.
  EXPECT_EQ(rom_->rom().Checksums(), std::vector<uint32_t>{256});
  const Bytes ram = rom_->rom().Ram();
  // The ROM's RAM buffer starts at kRamStart, so the write lands at this offset.
  const size_t at = NXPSerialClass::WRITE_ADDRESS - bootrom::LpcIspRom::kRamStart;
  EXPECT_EQ(Bytes(ram.begin() + at, ram.begin() + at + 4), bytes);
}

TEST_F(NXPSerialTest, WriteOfAThousandBytesIsTwoBlocks) {
  Start();
  const Bytes bytes = Pattern(1000);
  ASSERT_EQ(client_.Write(NXPSerialClass::WRITE_ADDRESS, 1000, bytes.data()), aErrNone);
  EXPECT_EQ(rom_->rom().DataLines(), 23);  // 20 lines of 45, then 3
  // One checksum per block, each covering only that block's bytes.
  EXPECT_EQ(rom_->rom().Checksums(), (std::vector<uint32_t>{Sum(bytes, 0, 900), Sum(bytes, 900, 1000)}));
  const Bytes ram = rom_->rom().Ram();
  const size_t at = NXPSerialClass::WRITE_ADDRESS - bootrom::LpcIspRom::kRamStart;
  EXPECT_EQ(Bytes(ram.begin() + at, ram.begin() + at + 1000), bytes);
}

TEST_F(NXPSerialTest, WriteResendsABlockWithinItsBudget) {
  bootrom::LpcIspOptions options;
  // Two RESENDs for the first block: it is sent three times, then the second block once.
  options.resend_from = 1;
  options.resend_count = 2;  // the most one call survives
  Start(options);
  const Bytes bytes = Pattern(1000);
  ASSERT_EQ(client_.Write(NXPSerialClass::WRITE_ADDRESS, 1000, bytes.data()), aErrNone);
  EXPECT_EQ(rom_->rom().Checksums().size(), 4u);  // the first block three times
  const Bytes ram = rom_->rom().Ram();
  const size_t at = NXPSerialClass::WRITE_ADDRESS - bootrom::LpcIspRom::kRamStart;
  // After the resends, RAM still holds the data once and in place.
  EXPECT_EQ(Bytes(ram.begin() + at, ram.begin() + at + 1000), bytes);
}

TEST_F(NXPSerialTest, WriteGivesUpBeyondItsBudget) {
  bootrom::LpcIspOptions options;
  options.resend_from = 1;
  // Three RESENDs for the only block (100 bytes make three lines) exhaust the call's budget.
  options.resend_count = 3;
  Start(options);
  const Bytes bytes = Pattern(100);
  EXPECT_EQ(client_.Write(NXPSerialClass::WRITE_ADDRESS, 100, bytes.data()), aErrTimeout);
}

TEST_F(NXPSerialTest, WriteRefusesCountsThatAreNotWholeWords) {
  Start();
  const Bytes bytes = Pattern(8);
  const size_t before = rom_->rom().Commands().size();
  // Zero and six bytes are not whole 4-byte words.
  EXPECT_EQ(client_.Write(NXPSerialClass::WRITE_ADDRESS, 0, bytes.data()), aErrParam);
  EXPECT_EQ(client_.Write(NXPSerialClass::WRITE_ADDRESS, 6, bytes.data()), aErrParam);
  EXPECT_EQ(rom_->rom().Commands().size(), before);  // nothing sent
}

TEST_F(NXPSerialTest, ReadReturnsWhatWasWritten) {
  Start();
  const Bytes bytes = Pattern(1000);
  ASSERT_EQ(client_.Write(NXPSerialClass::WRITE_ADDRESS, 1000, bytes.data()), aErrNone);
  Bytes back(1000);
  // Read decodes the chip's lines and checks their checksums to give back the 1000 bytes written.
  ASSERT_EQ(client_.Read(NXPSerialClass::WRITE_ADDRESS, 1000, back.data()), aErrNone);
  EXPECT_EQ(back, bytes);
}

TEST_F(NXPSerialTest, FlashIsProgrammedThroughRam) {
  Start();
  // Flash is reached only through RAM: the sectors are prepared and erased, the data is written to
  // RAM, then it is copied.
  ASSERT_EQ(client_.Unlock(), aErrNone);
  ASSERT_EQ(client_.Prepare(0, 29), aErrNone);
  ASSERT_EQ(client_.Erase(0, 29), aErrNone);
  // Echo is turned off for the data and back on before running, so both settings are exercised in
  // one sequence.
  ASSERT_EQ(client_.SetEcho(false), aErrNone);
  EXPECT_FALSE(rom_->rom().Echo());
  const Bytes bytes = Pattern(4096);
  ASSERT_EQ(client_.Write(NXPSerialClass::WRITE_ADDRESS, 4096, bytes.data()), aErrNone);
  // Sector 1 covers 0x1000 to 0x1FFF, as the sector table above checks; it is prepared again
  // before the copy.
  ASSERT_EQ(client_.Prepare(1, 1), aErrNone);
  ASSERT_EQ(client_.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
  ASSERT_EQ(client_.SetEcho(true), aErrNone);
  EXPECT_EQ(client_.ExecuteFrom(0), aErrNone);
  const Bytes flash = rom_->rom().Flash();
  EXPECT_EQ(Bytes(flash.begin() + 0x1000, flash.begin() + 0x2000), bytes);
  // The bytes just outside the copied 4 KiB stay erased at 0xFF.
  EXPECT_EQ(flash[0xFFF], 0xFF);
  EXPECT_EQ(flash[0x2000], 0xFF);
  // The ROM runs the code once "G 0 T" has arrived.
  for (int i = 0; i < 100 && !rom_->rom().Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Running is polled for up to 100 * 5 ms before this check.
  EXPECT_TRUE(rom_->rom().Running());
}

TEST_F(NXPSerialTest, ArgumentsRefusedWithoutTraffic) {
  Start();
  const size_t before = rom_->rom().Commands().size();
  // The end sector comes before the start sector.
  EXPECT_EQ(client_.Prepare(5, 4), aErrParam);
  EXPECT_EQ(client_.Erase(5, 4), aErrParam);
  // A count of 300 and a destination of 0x1080, 128 bytes past a 256-byte step, are both refused.
  EXPECT_EQ(client_.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 300), aErrParam);
  EXPECT_EQ(client_.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
  // The client checks its arguments itself: the ROM sees no new command.
  EXPECT_EQ(rom_->rom().Commands().size(), before);
}

// The whole number decides: 10 ends in the "0" where a one-digit code
// stands.
TEST_F(NXPSerialTest, ReturnCodeIsTheWholeNumber) {
  bootrom::LpcIspOptions options;
  // The ROM answers the copy command with code 10.
  options.forced_codes['C'] = 10;
  Start(options);
  ASSERT_EQ(client_.Unlock(), aErrNone);
  // Unlock's code is read as 0.
  EXPECT_EQ(client_.LastReturnCode(), 0);
  ASSERT_EQ(client_.Prepare(0, 0), aErrNone);
  EXPECT_EQ(client_.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
  EXPECT_EQ(client_.LastCommand(), 'C');
  // The code kept is 10, not its last digit.
  EXPECT_EQ(client_.LastReturnCode(), 10);
}

TEST(NXPSerialParse, NumberLines) {
  const struct {
    const char* line;
    bool valid;
    uint32_t value;
  } cases[] = {
      {"0\r\n", true, 0},          {"4294967295\r\n", true, 0xFFFFFFFF}, {"4294967296\r\n", false, 0},
      {"99999999999\r\n", false, 0}, {"-1\r\n", false, 0},            {"0x10\r\n", false, 0},
      {"12\r", false, 0},            {"\r\n", false, 0},               {"1 2\r\n", false, 0},
      {"7\r\nmore", false, 0},      {"\xff\xfe\x01\r\n", false, 0},
  };
  // Only a decimal number that fits 32 bits and is followed by exactly "\r\n" is valid. A sign, a
  // hex prefix, a space, a missing or extra line end, or too many digits are not.
  for (const auto& c : cases) {
    // The sentinel shows that a rejected line leaves the output untouched.
    uint32_t value = 12345;
    EXPECT_EQ(NXPSerialClass::ParseNumberLine(c.line, &value), c.valid) << c.line;
    EXPECT_EQ(value, c.valid ? c.value : 12345u) << c.line;
  }
}

TEST(NXPSerialIdentifier, AnswersThatAreNoNumbersGiveNoIdentifier) {
  // Each answer holds at least one word that is no 32-bit decimal: letters, raw bytes, negatives,
  // too many digits, or 2^32.
  const std::vector<std::vector<std::string>> answers = {
      {"zzzz", "1", "2", "3"}, {"\xff\xfe\x01", "1", "2", "3"}, {"-1", "-1", "-1", "-1"},
      {"1", "2", "3", "99999999999999999999"}, {"4294967296", "0", "0", "0"}};
  for (const std::vector<std::string>& answer : answers) {
    bootrom::LpcIspOptions options;
    options.id_answer = answer;
    options.device_id = {9, 9, 9, 9};
    LpcRom rom(options);
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(rom.path(), 115200), aErrNone);
    ASSERT_EQ(client.Sync(), aErrNone);
    EXPECT_NE(client.GetDeviceID(), aErrNone) << answer[0];
    // A rejected answer leaves all four words zero, not a partial identifier.
    EXPECT_EQ(std::vector<uint32_t>(client.DeviceId(), client.DeviceId() + 4), std::vector<uint32_t>(4, 0));
  }
}

// A chip synchronised by an earlier connection takes the next one's "?" as
// the start of a command: recognised, with echo on or off, and set to echo.
TEST(NXPSerialSync, AChipSynchronisedBeforeIsTakenAsItIs) {
  for (bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "echo on" : "echo off");
    LpcRom rom;
    {
      NXPSerialClass first;
      ASSERT_EQ(first.Connect(rom.path(), 115200), aErrNone);
      ASSERT_EQ(first.Sync(), aErrNone);
      // A fresh chip is not yet synchronised.
      EXPECT_FALSE(first.AlreadySynchronised());
      ASSERT_EQ(first.SetEcho(echo), aErrNone);
    }
    NXPSerialClass second;
    ASSERT_EQ(second.Connect(rom.path(), 115200), aErrNone);
    ASSERT_EQ(second.Sync(), aErrNone);
    // The second client finds the chip synchronised and turns echo back on, whatever the first
    // client left.
    EXPECT_TRUE(second.AlreadySynchronised());
    EXPECT_TRUE(rom.rom().Echo());
    ASSERT_EQ(second.GetDeviceID(), aErrNone);
    // The word the default ROM reports first, read through the second connection.
    EXPECT_EQ(second.DeviceId()[0], 0x12345678u);
  }
}

// The chip keeps the rate it measured: at another one, both ends see noise.
TEST(NXPSerialSync, AChipSynchronisedAtAnotherRateIsOutOfStep) {
  LpcRom rom;
  {
    NXPSerialClass first;
    ASSERT_EQ(first.Connect(rom.path(), 115200), aErrNone);
    ASSERT_EQ(first.Sync(), aErrNone);
  }
  NXPSerialClass second;
  ASSERT_EQ(second.Connect(rom.path(), 57600), aErrNone);
  // The chip keeps 115200 while the client listens at 57600, so Sync reports aErrBusy.
  EXPECT_EQ(second.Sync(), aErrBusy);
}

namespace {

// Sources that never run out: each call yields a line feed, or a byte of noise.
aErr endless_line_feeds(uint8_t* byte, void*) {
  *byte = '\n';
  return aErrNone;
}
aErr endless_noise(uint8_t* byte, void*) {
  *byte = 'x';
  return aErrNone;
}
// Sinks that accept everything, and a release with nothing to free.
aErr swallow(uint8_t, void*) { return aErrNone; }
aErr swallow_all(const uint8_t*, size_t, void*) { return aErrNone; }
aErr nothing_to_free(void*) { return aErrNone; }

}  // namespace

// A device that never stops sending holds no read past its bound: every
// byte counts against it, a dropped leading line feed too.
TEST(NXPSerialLine, EveryByteCountsAgainstTheWait) {
  for (aStreamGetProc source : {endless_line_feeds, endless_noise}) {
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(aStream_Create(source, swallow, swallow_all, nothing_to_free, nullptr), 115200),
              aErrNone);
    const auto start = std::chrono::steady_clock::now();
    char buffer[64];
    size_t received = 0, matched = 0;
    // Each call must stop at its own bound even though bytes keep arriving.
    client.GetLine(buffer, sizeof buffer, &received, 100);
    client.GetEcho("abc", 3, &matched);
    client.Response(buffer, sizeof buffer, &received, "OK\r\n", 4);
    EXPECT_NE(client.GetDeviceID(), aErrNone);
    // All four reads together finish within 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

TEST_F(NXPSerialTest, NonZeroReturnCodeIsAnErrorWithItsText) {
  bootrom::LpcIspOptions options;
  // Code 9 is forced for the prepare command.
  options.forced_codes['P'] = 9;
  Start(options);
  testsupport::LogCapture log(DEBUG_NXPSerial);
  // A nonzero code becomes aErrParam and is logged with the text for 9.
  EXPECT_EQ(client_.Prepare(0, 1), aErrParam);
  EXPECT_TRUE(log.Contains("Error response ==>[SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION]\n")) << log.Text();
}

// The chip is busy while it erases or copies: its return code comes late,
// and must still be read.
TEST(NXPSerialBusyChip, EraseAndCopyAnswerLate) {
  bootrom::LpcIspOptions options;
  options.erase_ms_per_sector = 100;  // a whole erase: 3 s
  options.copy_ms_per_256 = 20;       // a 4 KiB copy: 320 ms
  LpcRom rom(options);
  NXPSerialClass client;
  ASSERT_EQ(client.Connect(rom.path(), 115200), aErrNone);
  ASSERT_EQ(client.Sync(), aErrNone);
  ASSERT_EQ(client.Unlock(), aErrNone);
  ASSERT_EQ(client.Prepare(0, 29), aErrNone);
  // The client waits out the slow erase instead of taking silence as failure.
  EXPECT_EQ(client.Erase(0, 29), aErrNone);
  const Bytes bytes = Pattern(4096);
  ASSERT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 4096, bytes.data()), aErrNone);
  ASSERT_EQ(client.Prepare(0, 0), aErrNone);
  // The copy answers only after its delay; the client still reads the code.
  EXPECT_EQ(client.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
  const Bytes flash = rom.rom().Flash();
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 4096), bytes);
}

}  // namespace
