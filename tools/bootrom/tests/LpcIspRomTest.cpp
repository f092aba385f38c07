// The simulated LPC ISP boot ROM, driven from the host's side by raw text
// (never by our client), and programmed by Debian's lpc21isp, an
// independent client, as proof that it speaks the protocol.
#include "LpcIspRom.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "PacedLine.h"
#include "ProcessRunner.h"
#include "TempDir.h"

namespace {

// A ROM fed text directly; what it sends accumulates.
class Dialogue {
 public:
  explicit Dialogue(bootrom::LpcIspOptions options = {})
      : rom_(options, [this](const std::string& text) { sent_ += text; }) {}
  // Sends text and returns what the ROM answered to it.
  std::string operator()(const std::string& text) {
    sent_.clear();
    for (char c : text) rom_.Receive(static_cast<uint8_t>(c));
    return sent_;
  }
  void Synchronise() {
    (*this)("?");
    (*this)("Synchronized\r\n");
    (*this)("14746\r\n");
  }
  bootrom::LpcIspRom& rom() { return rom_; }

 private:
  std::string sent_;
  bootrom::LpcIspRom rom_;
};

TEST(LpcIspRom, AutobaudDialogueWithEcho) {
  Dialogue isp;
  EXPECT_EQ(isp("xx"), "");  // nothing before the "?"
  EXPECT_EQ(isp("?"), "Synchronized\r\n");
  EXPECT_EQ(isp("Synchronized\r\n"), "Synchronized\r\nOK\r\n");
  EXPECT_EQ(isp("14746\r\n"), "14746\r\nOK\r\n");
  EXPECT_EQ(isp("J\r\n"), "J\r\n0\r\n637615927\r\n");  // echo, code, part number 0x26013F37
}

// Synchronised once, the ROM takes a second "?" as part of a command line.
TEST(LpcIspRom, StaysSynchronisedUntilReset) {
  Dialogue isp;
  isp.Synchronise();
  EXPECT_EQ(isp("?"), "?");
  EXPECT_EQ(isp("\r\n"), "\r\n1\r\n");  // INVALID_COMMAND
}

// The rate measured on the "?" holds: bytes at another rate are noise to
// the ROM, and what it sends is noise to the host.
TEST(LpcIspRom, KeepsTheRateItMeasured) {
  uint32_t host_rate = 115200;
  std::string sent;
  bootrom::LpcIspRom rom({}, [&](const std::string& text) { sent += text; }, [&] { return host_rate; });
  const auto say = [&](const std::string& text) {
    sent.clear();
    for (char c : text) rom.Receive(static_cast<uint8_t>(c));
    return sent;
  };
  say("?");
  say("Synchronized\r\n");
  say("14746\r\n");
  EXPECT_EQ(say("J\r\n"), "J\r\n0\r\n637615927\r\n");
  host_rate = 57600;
  const std::string garbled = say("J\r\n");
  ASSERT_EQ(garbled.size(), 3u);  // its echo of noise, and no command
  for (char c : garbled) EXPECT_GE(static_cast<uint8_t>(c), 0x80);
  host_rate = 115200;
  EXPECT_EQ(say("\r\n"), "\r\n1\r\n");  // the noise was a line of its own
}

TEST(LpcIspRom, EchoOffAfterItsOwnReply) {
  Dialogue isp;
  isp.Synchronise();
  EXPECT_EQ(isp("A 0\r\n"), "A 0\r\n0\r\n");
  EXPECT_EQ(isp("K\r\n"), "0\r\n4\r\n1\r\n");
  EXPECT_EQ(isp("A 1\r\n"), "0\r\n");
  EXPECT_EQ(isp("N\r\n"), "N\r\n0\r\n305419896\r\n2596069104\r\n253635900\r\n1264216440\r\n");
}

TEST(LpcIspRom, ReturnCodesOfRefusedCommands) {
  Dialogue isp;
  isp.Synchronise();
  isp("A 0\r\n");
  const struct {
    const char* command;
    const char* code;
  } cases[] = {
      {"X\r\n", "1\r\n"},                           // INVALID_COMMAND
      {"E 0 0\r\n", "15\r\n"},                      // CMD_LOCKED before U
      {"U 1234\r\n", "16\r\n"},                     // INVALID_CODE
      {"U 23130\r\n", "0\r\n"},
      {"E 0 0\r\n", "9\r\n"},                       // not prepared
      {"P 3 2\r\n", "7\r\n"},                       // INVALID_SECTOR
      {"P 0 30\r\n", "7\r\n"},
      {"W 268439553 4\r\n", "13\r\n"},              // ADDR_ERROR: not a word
      {"W 268439552 5\r\n", "6\r\n"},               // COUNT_ERROR
      {"W 4096 4\r\n", "14\r\n"},                   // not RAM
      {"P 1 1\r\n", "0\r\n"},
      {"C 4097 268439552 256\r\n", "3\r\n"},        // DST_ADDR_ERROR
      {"C 4096 268439552 300\r\n", "6\r\n"},        // COUNT_ERROR
      {"C 8192 268439552 256\r\n", "9\r\n"},        // sector 2 not prepared
      {"C 4096 268439552 256\r\n", "0\r\n"},
      {"C 4096 268439552 256\r\n", "9\r\n"},        // a preparation serves once
      {"G 0 X\r\n", "12\r\n"},                      // PARAM_ERROR
  };
  for (const auto& c : cases) EXPECT_EQ(isp(c.command), c.code) << c.command;
}

TEST(LpcIspRom, WriteChecksumsAndResend) {
  bootrom::LpcIspOptions options;
  options.resend_from = 1;
  Dialogue isp(options);
  isp.Synchronise();
  isp("A 0\r\n");
  EXPECT_EQ(isp("W 268439552 4\r\n"), "0\r\n");
  EXPECT_EQ(isp("$`0(#````\r\n"), "");        // bytes 1 2 3 0
  EXPECT_EQ(isp("6\r\n"), "RESEND\r\n");       // the fault
  EXPECT_EQ(isp("$`0(#````\r\n"), "");
  EXPECT_EQ(isp("7\r\n"), "RESEND\r\n");       // a wrong sum
  EXPECT_EQ(isp("$`0(#````\r\n"), "");
  EXPECT_EQ(isp("6\r\n"), "OK\r\n");
  const std::vector<uint8_t> ram = isp.rom().Ram();
  EXPECT_EQ(std::vector<uint8_t>(ram.begin() + 0x1000, ram.begin() + 0x1004), (std::vector<uint8_t>{1, 2, 3, 0}));
}

TEST(LpcIspRom, FlashOnlyClearsBitsUntilErased) {
  Dialogue isp;
  isp.Synchronise();
  isp("A 0\r\n");
  isp("U 23130\r\n");
  const auto copy = [&isp](const std::string& line, const std::string& checksum) {
    EXPECT_EQ(isp("W 268439552 4\r\n"), "0\r\n");
    isp(line + "\r\n");
    EXPECT_EQ(isp(checksum + "\r\n"), "OK\r\n");
    EXPECT_EQ(isp("P 0 0\r\n"), "0\r\n");
    EXPECT_EQ(isp("C 0 268439552 256\r\n"), "0\r\n");
  };
  copy("$\\`_P````", "495");  // F0 0F F0 00
  copy("$#P\\/#P``", "60");    // 0F 0F 0F 0F over it, not erased
  const std::vector<uint8_t> flash = isp.rom().Flash();
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 4), (std::vector<uint8_t>{0x00, 0x0F, 0x00, 0x00}));
  EXPECT_EQ(isp("P 0 0\r\n"), "0\r\n");
  EXPECT_EQ(isp("E 0 0\r\n"), "0\r\n");
  EXPECT_EQ(isp.rom().Flash()[1], 0xFF);
}

TEST(LpcIspRom, SilentAfterAChosenCommand) {
  bootrom::LpcIspOptions options;
  options.silent_after = 'N';
  Dialogue isp(options);
  isp.Synchronise();
  isp("A 0\r\n");
  EXPECT_EQ(isp("N\r\n"), "");
  EXPECT_EQ(isp("J\r\n"), "");
}

// Debian's lpc21isp programs the simulated chip unmodified: it synchronises,
// reads the part, erases, writes, verifies and starts the code.
TEST(LpcIspRom, Lpc21ispProgramsIt) {
  if (access("/usr/bin/lpc21isp", X_OK) != 0) GTEST_SKIP() << "lpc21isp is not installed (Debian package lpc21isp)";
  testsupport::TempDir temp;
  std::vector<uint8_t> image(5000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 11);
  const std::string path = (temp.path() / "image.bin").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                              static_cast<std::streamsize>(image.size()));
  bootrom::PacedLine line(115200);
  ASSERT_TRUE(line.Open());
  bootrom::LpcIspRom rom({}, [&line](const std::string& text) { line.Send(text); });
  line.Start([&rom](uint8_t byte) { rom.Receive(byte); });
  const auto run = testsupport::RunProcess(
      {"/usr/bin/lpc21isp", "-bin", "-verify", "-wipe", path, line.path(), "115200", "14746"},
      std::chrono::seconds(60));
  line.Stop();
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Download Finished and Verified correct"), std::string::npos) << run.out;
  const std::vector<uint8_t> flash = rom.Flash();
  // lpc21isp writes the vector table's checksum into word 7, as LPC chips
  // need; everything else is the image.
  for (size_t i = 0; i < image.size(); ++i) {
    if (i >= 28 && i < 32) continue;
    ASSERT_EQ(flash[i], image[i]) << "at " << i;
  }
  EXPECT_TRUE(rom.Running());
  EXPECT_EQ(rom.StartAddress(), 0u);
}

}  // namespace
