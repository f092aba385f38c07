// The i.MX serial download loader against the simulated boot ROM, over both
// of its links: a pseudo-terminal (the UART) and emulated USB HID through
// the unmodified hidapi. Runs under umockdev's preload library.
#include "SDPLoader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FakeUsb.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "LogCapture.h"
#include "SdpRomLinks.h"
#include "Serial_SDPLoader.h"
#include "TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Link { Uart, Hid };

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 7);
  return bytes;
}

// The simulated ROM on one link, and a loader connected to it.
class Chip {
 public:
  Chip(Link link, bootrom::SdpRomOptions options = {}, uint32_t baud = 0) {
    if (link == Link::Uart) {
      uart_ = std::make_unique<bootrom::SdpUartRom>(options, baud);
      EXPECT_TRUE(uart_->Open());
      EXPECT_TRUE(loader_.setLoader(new Serial_SDPLoader(uart_->path().c_str())));
    } else {
      bus_ = std::make_unique<fakeusb::FakeUsbBus>();
      hid_ = std::make_unique<bootrom::SdpHidRom>(*bus_, options);
      EXPECT_TRUE(loader_.setLoader(new HID_SDPLoader(0x1FC9, 0x0130)));
    }
    EXPECT_EQ(loader_.init(), SDPLoader::kOk);
  }
  bootrom::SdpRom& rom() { return uart_ ? uart_->rom() : hid_->rom(); }
  SDPLoader& loader() { return loader_; }

 private:
  std::unique_ptr<bootrom::SdpUartRom> uart_;
  std::unique_ptr<fakeusb::FakeUsbBus> bus_;
  std::unique_ptr<bootrom::SdpHidRom> hid_;
  SDPLoader loader_;  // last: closes its transport before the ROM goes
};

class SDPLoaderTest : public ::testing::TestWithParam<Link> {};

INSTANTIATE_TEST_SUITE_P(Links, SDPLoaderTest, ::testing::Values(Link::Uart, Link::Hid),
                         [](const auto& info) { return info.param == Link::Uart ? "Uart" : "Hid"; });

TEST_P(SDPLoaderTest, WritesAnImageAndStartsIt) {
  Chip chip(GetParam());
  const Bytes image = Pattern(3000);
  EXPECT_EQ(chip.loader().writeLoader(image, 0x20200000), SDPLoader::kOk);
  EXPECT_EQ(chip.rom().Memory(0x20200000, 3000), image);
  chip.loader().startLoader(0x20200100);
  EXPECT_TRUE(chip.rom().Running());
  EXPECT_EQ(chip.rom().JumpAddress(), 0x20200100u);
  // Status, write, status (the liveness check starts every operation), jump.
  EXPECT_EQ(chip.rom().Commands(), (std::vector<uint16_t>{0x0505, 0x0404, 0x0B0B}));
}

TEST_P(SDPLoaderTest, CommandBytes) {
  Chip chip(GetParam());
  EXPECT_EQ(chip.loader().writeLoader(Pattern(0x1234), 0x20000000), SDPLoader::kOk);
  chip.loader().startLoader(0x20000400);
  const std::vector<Bytes> frames = chip.rom().Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (Bytes{5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(frames[1], (Bytes{4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0}));
  EXPECT_EQ(frames[2], (Bytes{0x0B, 0x0B, 0x20, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_P(SDPLoaderTest, EmptyImageSendsOnlyTheCommand) {
  Chip chip(GetParam());
  EXPECT_EQ(chip.loader().writeLoader({}, 0x20000000), SDPLoader::kOk);
  ASSERT_EQ(chip.rom().Writes().size(), 1u);
  EXPECT_TRUE(chip.rom().Writes()[0].bytes.empty());
}

TEST_P(SDPLoaderTest, ReadsTheFingerprintFromTheFuses) {
  bootrom::SdpRomOptions options;
  options.fuse_low = 0x89ABCDEF;
  options.fuse_high = 0x01234567;
  Chip chip(GetParam(), options);
  unsigned long long id = 0;
  EXPECT_EQ(chip.loader().getFingerprint(id), SDPLoader::kOk);
  EXPECT_EQ(id, 0x0123456789ABCDEFull);
  EXPECT_EQ(chip.rom().Frames()[1], (Bytes{1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(chip.rom().Frames()[2], (Bytes{1, 1, 0x40, 0x1F, 0x44, 0x20, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
}

TEST_P(SDPLoaderTest, SilentChipIsAskedFiveTimes) {
  bootrom::SdpRomOptions options;
  options.silent = true;
  Chip chip(GetParam(), options);
  testsupport::LogCapture log(DEBUG_iMXSerial);
  EXPECT_EQ(chip.loader().writeLoader(Pattern(100), 0x20000000), SDPLoader::kNoAnswer);
  EXPECT_EQ(chip.rom().Commands(), std::vector<uint16_t>(5, 0x0505));
  EXPECT_TRUE(log.Contains("Error: No ack from iMX device\n"));
  unsigned long long id = 0;
  EXPECT_EQ(chip.loader().getFingerprint(id), SDPLoader::kNoAnswer);
}

TEST_P(SDPLoaderTest, WrongCompletionWordFailsTheWrite) {
  bootrom::SdpRomOptions options;
  options.completion_word = 0x12345678;
  Chip chip(GetParam(), options);
  testsupport::LogCapture log(DEBUG_iMXSerial);
  EXPECT_EQ(chip.loader().writeLoader(Pattern(2000), 0x20000000), SDPLoader::kNotCompleted);
  EXPECT_TRUE(log.Contains("Loader Transfer Unsuccessful\n"));
}

TEST_P(SDPLoaderTest, WriteOutsideTheChipsMemoryFails) {
  Chip chip(GetParam());
  EXPECT_EQ(chip.loader().writeLoader(Pattern(100), 0x30000000), SDPLoader::kNotCompleted);
}

// Anything the chip says while the image goes out ends the write before the
// next packet. The image is larger than a pseudo-terminal holds, so that
// the writer cannot finish before a slow ROM has spoken.
TEST_P(SDPLoaderTest, InputDuringTheDataAborts) {
  bootrom::SdpRomOptions options;
  options.stray_after_bytes = 100;
  Chip chip(GetParam(), options);
  testsupport::LogCapture log(DEBUG_iMXSerial);
  EXPECT_EQ(chip.loader().writeLoader(Pattern(256 * 1024), 0x20200000), SDPLoader::kInterrupted);
  EXPECT_TRUE(log.Contains("Error while transfering loader. Aborting\n"));
  EXPECT_TRUE(chip.rom().Writes().empty());  // the image never completed
  if (GetParam() == Link::Hid) {
    EXPECT_EQ(chip.rom().DataPackets().size(), 1u);
  }
}

// A response of the wrong length is no response: 69 or 71 bytes on HID, 7
// on a UART (the security word and three status bytes).
TEST_P(SDPLoaderTest, MalformedResponses) {
  struct Case {
    int delta;
    uint16_t command;
    bool write_ok;
    uint8_t fingerprint;
  };
  const Case cases[] = {
      {-1, 0, false, SDPLoader::kNoAnswer},
      {1, 0, GetParam() == Link::Uart, GetParam() == Link::Uart ? SDPLoader::kOk : SDPLoader::kNoAnswer},
      {-1, 0x0101, true, SDPLoader::kMalformedRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "delta " << c.delta << " command " << c.command);
    bootrom::SdpRomOptions options;
    options.status_length_delta = c.delta;
    options.malformed_command = c.command;
    Chip chip(GetParam(), options);
    EXPECT_EQ(chip.loader().writeLoader(Pattern(10), 0x20000000) == SDPLoader::kOk, c.write_ok);
    unsigned long long id = 0;
    EXPECT_EQ(chip.loader().getFingerprint(id), c.fingerprint);
  }
}

TEST_P(SDPLoaderTest, LogsEveryPacket) {
  Chip chip(GetParam());
  testsupport::LogCapture log(DEBUG_iMXSerial);
  EXPECT_EQ(chip.loader().writeLoader(Pattern(3000), 0x20200000), SDPLoader::kOk);
  const bool uart = GetParam() == Link::Uart;
  const std::string written = uart ? "1024" : "1025";  // a UART sends no report id
  const std::string lines[] = {
      "1 5 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n",
      "bytesWritten: 17\n",
      "1 4 4 20 20 0 0 20 0 0 B B8 0 0 0 0 0 \n",
      "Write Res: " + written + " , Total: " + (uart ? "2048" : "2050") + ", Loop: 1, tell: 2048, size: 1025\n",
      std::string("Written Bytes: ") + (uart ? "3000" : "3003") + "\n",
      std::string("Data Read: \n") + (uart ? "56 78 78 56 88 88 88 88 \n" : "3 56 78 78 56 4 88 88 88 88 0 "),
      "Loader Transfer Successful\n"};
  for (const std::string& line : lines) EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
}

// 1024 image bytes make one data report of 1025 bytes, 1025 make two.
TEST(SDPLoaderHid, DataReportSizes) {
  for (const auto& [size, reports] : std::vector<std::pair<size_t, std::vector<size_t>>>{
           {1024, {1025}}, {1025, {1025, 2}}, {2048, {1025, 1025}}}) {
    Chip chip(Link::Hid);
    EXPECT_EQ(chip.loader().writeLoader(Pattern(size), 0x20200000), SDPLoader::kOk);
    EXPECT_EQ(chip.rom().DataPackets(), reports) << size;
    EXPECT_EQ(chip.rom().Memory(0x20200000, static_cast<uint32_t>(size)), Pattern(size));
  }
}

TEST(SDPLoaderSetup, TransportRules) {
  SDPLoader loader;
  EXPECT_EQ(loader.init(), SDPLoader::kNoTransport);
  EXPECT_FALSE(loader.setLoader(nullptr));
  auto* first = new Serial_SDPLoader("/nonexistent/port");
  EXPECT_TRUE(loader.setLoader(first));
  Serial_SDPLoader second("/dev/null");
  EXPECT_FALSE(loader.setLoader(&second));  // the first stays
  EXPECT_EQ(loader.init(), SDPLoader::kCannotOpen);
}

TEST(SDPLoaderSetup, PortsThatCannotBeOpened) {
  testsupport::TempDir temp;
  const std::string file = (temp.path() / "not-a-terminal").string();
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  for (const std::string& path : {std::string("/nonexistent/port"), file}) {
    SDPLoader loader;
    loader.setLoader(new Serial_SDPLoader(path.c_str()));
    EXPECT_EQ(loader.init(), SDPLoader::kCannotOpen) << path;
  }
  fakeusb::FakeUsbBus empty;  // no boot ROM on the bus
  SDPLoader loader;
  loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
  EXPECT_EQ(loader.init(), SDPLoader::kCannotOpen);
}

// The write's answer comes only after every byte has crossed the line: at
// 115200 baud, 64 KiB take more than five seconds after the last write()
// returned into the port's buffers.
TEST(SDPLoaderUart, LargeImageAtTheRealLineRate) {
  Chip chip(Link::Uart, {}, 115200);
  const Bytes image = Pattern(64 * 1024);
  EXPECT_EQ(chip.loader().writeLoader(image, 0x20200000), SDPLoader::kOk);
  EXPECT_EQ(chip.rom().Memory(0x20200000, 64 * 1024), image);
}

// Bytes that were none of ours (another boot loader's probe, a run cut
// short) began a command frame; until it is completed, every command is
// read out of step. Realigning works for every count, none included.
TEST(SDPLoaderUart, RealignsAFrameLeftUnfinished) {
  for (size_t stray : {0, 1, 5, 15}) {
    for (bool realign : {false, true}) {
      SCOPED_TRACE(std::to_string(stray) + " stray bytes, " + (realign ? "realigned" : "left alone"));
      bootrom::SdpUartRom rom;
      ASSERT_TRUE(rom.Open());
      const int probe = open(rom.path().c_str(), O_RDWR | O_NOCTTY);
      ASSERT_GE(probe, 0);
      const std::string bytes(stray, '?');
      ASSERT_EQ(write(probe, bytes.data(), bytes.size()), static_cast<ssize_t>(stray));
      close(probe);
      auto* port = new Serial_SDPLoader(rom.path().c_str());
      SDPLoader loader;
      loader.setLoader(port);
      ASSERT_EQ(loader.init(), SDPLoader::kOk);
      if (realign) {
        EXPECT_TRUE(port->realign());
      }
      EXPECT_EQ(loader.writeLoader(Pattern(100), 0x20000000) == SDPLoader::kOk, realign || stray == 0);
    }
  }
}

// A ROM that never answers leaves nothing to realign with, in bounded time.
TEST(SDPLoaderUart, RealignWithASilentRom) {
  bootrom::SdpRomOptions options;
  options.silent = true;
  bootrom::SdpUartRom rom(options);
  ASSERT_TRUE(rom.Open());
  Serial_SDPLoader port(rom.path().c_str());
  ASSERT_TRUE(port.init());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(port.realign());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A port that never takes a byte makes the write fail, in bounded time.
TEST(SDPLoaderUart, StalledPortFailsTheWrite) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  Serial_SDPLoader port(name);
  ASSERT_TRUE(port.init());
  Bytes packet(1 + 1024 * 1024, 0x55);  // far beyond what the terminal buffers, and nobody reads
  packet[0] = 2;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(port.writeData(packet), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  close(master);
  close(slave);
}

}  // namespace
