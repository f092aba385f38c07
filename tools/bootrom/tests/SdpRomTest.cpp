// The simulated i.MX serial download ROM, driven from the host's side with
// raw bytes written from the protocol (never by our loader), and loaded by
// Debian's imx_uart, an independent client, as proof that it speaks the
// protocol.
#include "SdpRom.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ProcessRunner.h"
#include "SdpRomLinks.h"
#include "TempDir.h"

namespace {

using bootrom::Bytes;
using bootrom::SdpRom;

const Bytes kOpenSecurity = {0x56, 0x78, 0x78, 0x56};

Bytes frame(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
  return {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(address >> 24),
          static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
          format, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
          static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0, 0, 0, 0, 0};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A ROM on a UART, fed bytes directly; what it sends accumulates.
class Uart {
 public:
  explicit Uart(bootrom::SdpRomOptions options = {})
      : rom_(std::move(options), SdpRom::Link::Uart, [this](const Bytes& bytes) { sent_ = cat(sent_, bytes); }) {}
  // Sends bytes and returns what the ROM answered to them.
  Bytes operator()(const Bytes& bytes) {
    sent_.clear();
    for (uint8_t b : bytes) rom_.Receive(b);
    return sent_;
  }
  SdpRom& rom() { return rom_; }

 private:
  Bytes sent_;
  SdpRom rom_;
};

// A ROM on HID, fed reports directly; the reports it sends accumulate.
class Hid {
 public:
  explicit Hid(bootrom::SdpRomOptions options = {})
      : rom_(std::move(options), SdpRom::Link::Hid, [this](const Bytes& report) { sent_.push_back(report); }) {}
  std::vector<Bytes> operator()(const Bytes& report) {
    sent_.clear();
    rom_.ReceiveReport(report);
    return sent_;
  }
  SdpRom& rom() { return rom_; }

 private:
  std::vector<Bytes> sent_;
  SdpRom rom_;
};

TEST(SdpRom, ErrorStatusIsTheSecurityWordThenTheStatus) {
  Uart uart;
  EXPECT_EQ(uart(frame(0x0505, 0, 0, 0)), cat(kOpenSecurity, {0xF0, 0xF0, 0xF0, 0xF0}));
}

TEST(SdpRom, WriteFileFillsMemoryAndCompletes) {
  Uart uart;
  const Bytes data = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(uart(frame(0x0404, 0x20000010, 0x20, 7)), Bytes{});  // nothing until the data are in
  EXPECT_EQ(uart(data), cat(kOpenSecurity, {0x88, 0x88, 0x88, 0x88}));
  EXPECT_EQ(uart.rom().Memory(0x20000010, 7), data);
  ASSERT_EQ(uart.rom().Writes().size(), 1u);
  EXPECT_EQ(uart.rom().Writes()[0].address, 0x20000010u);
  EXPECT_TRUE(uart.rom().Writes()[0].accepted);
  // A read back over the register command, 64 bytes as a verifying client asks.
  EXPECT_EQ(uart(frame(0x0101, 0x20000010, 0x20, 8)), cat(kOpenSecurity, cat(data, {0})));
}

TEST(SdpRom, WriteOutsideMemoryIsRefusedAfterItsData) {
  Uart uart;
  uart(frame(0x0404, 0x30000000, 0x20, 4));
  EXPECT_EQ(uart({9, 9, 9, 9}), cat(kOpenSecurity, {0xD4, 0xAD, 0xAD, 0x0B}));
  EXPECT_FALSE(uart.rom().Writes()[0].accepted);
  // The error stays the ROM's status.
  EXPECT_EQ(uart(frame(0x0505, 0, 0, 0)), cat(kOpenSecurity, {0xD4, 0xAD, 0xAD, 0x0B}));
}

TEST(SdpRom, FuseWordsReadAsRegisters) {
  bootrom::SdpRomOptions options;
  options.fuse_low = 0x11223344;
  options.fuse_high = 0xA0B0C0D0;
  Uart uart(options);
  EXPECT_EQ(uart(frame(0x0101, 0x401F4410, 0x20, 4)), cat(kOpenSecurity, {0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(uart(frame(0x0101, 0x401F4420, 0x20, 4)), cat(kOpenSecurity, {0xD0, 0xC0, 0xB0, 0xA0}));
}

TEST(SdpRom, JumpStartsOnlyAWrittenImage) {
  Uart uart;
  uint32_t started = 0;
  uart.rom().OnJump([&started](uint32_t address) { started = address; });
  EXPECT_EQ(uart(frame(0x0B0B, 0x20000400, 0, 0)), cat(kOpenSecurity, {0xD4, 0xAD, 0xAD, 0x0B}));
  EXPECT_FALSE(uart.rom().Running());
  uart(frame(0x0404, 0x20000000, 0x20, 0x800));
  uart(Bytes(0x800, 0x5A));
  EXPECT_EQ(uart(frame(0x0B0B, 0x20000400, 0, 0)), kOpenSecurity);  // then the image runs
  EXPECT_TRUE(uart.rom().Running());
  EXPECT_EQ(started, 0x20000400u);
  EXPECT_EQ(uart(frame(0x0505, 0, 0, 0)), Bytes{});  // no longer the ROM's line
}

// Frames are cut at fixed 16-byte steps: a lone byte ahead of a command
// puts every later command out of step, and no pause forgives it.
TEST(SdpRom, PartialFramesAreNeverDropped) {
  Uart uart;
  EXPECT_EQ(uart({'?'}), Bytes{});
  usleep(50000);
  const Bytes answer = uart(frame(0x0505, 0, 0, 0));
  EXPECT_EQ(answer, cat(kOpenSecurity, {0x0D, 0x0C, 0xAD, 0x0B}));  // "? 05 05 ..." is no command
  // The command's last byte began the next frame, which fifteen more complete.
  EXPECT_EQ(uart(Bytes(14, 0)), Bytes{});
  EXPECT_EQ(uart({0}), cat(kOpenSecurity, {0x0D, 0x0C, 0xAD, 0x0B}));
}

TEST(SdpRom, AssociationIsEchoedAtAFrameBoundaryOnly) {
  Uart uart;
  EXPECT_EQ(uart({0x23, 0x45, 0x45, 0x23}), (Bytes{0x23, 0x45, 0x45, 0x23}));
  EXPECT_EQ(uart(frame(0x0505, 0, 0, 0)).size(), 8u);
  uart({0x05, 0x05});
  EXPECT_EQ(uart({0x23, 0x45, 0x45, 0x23}), Bytes{});
}

TEST(SdpRom, HidAnswersInReportsThreeAndFour) {
  Hid hid;
  const std::vector<Bytes> answer = hid(cat({1}, frame(0x0505, 0, 0, 0)));
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0], cat({3}, kOpenSecurity));
  Bytes status(65, 0);
  status[0] = 4;
  std::fill(status.begin() + 1, status.begin() + 5, 0xF0);
  EXPECT_EQ(answer[1], status);
}

TEST(SdpRom, HidDataComeInReportTwo) {
  Hid hid;
  EXPECT_TRUE(hid(cat({1}, frame(0x0404, 0x20200000, 0x20, 1030))).empty());
  EXPECT_TRUE(hid(cat({2}, Bytes(1024, 0x11))).empty());
  EXPECT_TRUE(hid(cat({1}, frame(0x0505, 0, 0, 0))).empty());  // a command amid the data is ignored
  const std::vector<Bytes> answer = hid(cat({2}, Bytes(6, 0x22)));
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(Bytes(answer[1].begin() + 1, answer[1].begin() + 5), (Bytes{0x88, 0x88, 0x88, 0x88}));
  EXPECT_EQ(hid.rom().DataPackets(), (std::vector<size_t>{1025, 7}));
  EXPECT_EQ(hid.rom().Memory(0x20200000 + 1023, 2), (Bytes{0x11, 0x22}));
}

TEST(SdpRom, Faults) {
  bootrom::SdpRomOptions silent;
  silent.silent = true;
  EXPECT_EQ(Uart(silent)(frame(0x0505, 0, 0, 0)), Bytes{});

  bootrom::SdpRomOptions wrong;
  wrong.completion_word = 0x12345678;
  Uart uart(wrong);
  uart(frame(0x0404, 0x20000000, 0x20, 2));
  EXPECT_EQ(uart({1, 2}), cat(kOpenSecurity, {0x78, 0x56, 0x34, 0x12}));

  bootrom::SdpRomOptions stray;
  stray.stray_after_bytes = 3;
  Uart chatty(stray);
  chatty(frame(0x0404, 0x20000000, 0x20, 6));
  EXPECT_EQ(chatty({1, 2}), Bytes{});
  EXPECT_EQ(chatty({3}), Bytes{0xEE});

  bootrom::SdpRomOptions shortened;
  shortened.status_length_delta = -1;
  shortened.malformed_command = 0x0101;
  Uart cut(shortened);
  EXPECT_EQ(cut(frame(0x0505, 0, 0, 0)).size(), 8u);
  EXPECT_EQ(cut(frame(0x0101, 0x401F4410, 0x20, 4)).size(), 7u);
  bootrom::SdpRomOptions lengthened;
  lengthened.status_length_delta = 1;
  Hid longer(lengthened);
  const std::vector<Bytes> answer = longer(cat({1}, frame(0x0505, 0, 0, 0)));
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[1].size(), 65u);
  EXPECT_EQ(answer[2], Bytes{4});
}

// Debian's imx_uart loads an image into the simulated chip over the pty,
// unmodified: association, status, write, and a read-back of every byte.
TEST(SdpRom, ImxUartLoadsAndVerifiesAnImage) {
  if (access("/usr/bin/imx_uart", X_OK) != 0)
    GTEST_SKIP() << "imx_uart is not installed (Debian package imx-usb-loader)";
  testsupport::TempDir temp;
  Bytes image(3000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 7);
  const std::string image_path = (temp.path() / "image.bin").string();
  std::ofstream(image_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Name, transfer kind and packet size, DCD address, then the RAM areas
  // the simulated chip has; the work item loads the file.
  const std::string config = (temp.path() / "helmspire-rt.conf").string();
  std::ofstream(config) << "helmspire-rt\nhid,1024,0x20200000,0x20000000,0x20000,0x20200000,0x80000\n"
                        << image_path << ":load 0x20200000\n";
  bootrom::SdpUartRom rom({}, 115200);
  ASSERT_TRUE(rom.Open());
  const auto run =
      testsupport::RunProcess({"/usr/bin/imx_uart", "-n", "-v", rom.path(), config}, std::chrono::seconds(30));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("status 0x88888888"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Verify success"), std::string::npos) << run.out;
  EXPECT_EQ(rom.rom().Memory(0x20200000, static_cast<uint32_t>(image.size())), image);
  ASSERT_EQ(rom.rom().Writes().size(), 1u);
  EXPECT_EQ(rom.rom().Writes()[0].address, 0x20200000u);
}

}  // namespace
