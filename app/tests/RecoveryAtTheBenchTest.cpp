// Recovery as a technician meets it at the bench: the wrong file, a chip
// left in whatever state an earlier run left it, a path that is no port, a
// run interrupted. Through the real binary against the boot-ROM simulators.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "RecoveryFixture.h"

namespace {

using namespace recoverytest;
using Clock = std::chrono::steady_clock;

bool Erased(bootrom::LpcIspRom& rom) {
  for (const std::string& command : rom.Commands())
    if (command.rfind("E ", 0) == 0) return true;
  return false;
}

bool FlashBlank(bootrom::LpcIspRom& rom) { return rom.Flash() == Bytes(bootrom::LpcIspRom::kFlashSize, 0xFF); }

// The first 32 bytes of an LPC image, its vector table, as little-endian
// words; word 7 chosen so that the words the checksum covers sum to zero.
Bytes VectorTable(bool leaveOutWord5) {
  Bytes table = BirdWriter::Pattern({0x10, 0x20, 0x00, 0x10, 0x35, 0x01, 0x00, 0x00}, 4096);
  uint32_t sum = 0;
  for (size_t word = 0; word < 7; ++word) {
    if (leaveOutWord5 && word == 5) continue;
    sum += table[word * 4] | table[word * 4 + 1] << 8 | table[word * 4 + 2] << 16 |
           static_cast<uint32_t>(table[word * 4 + 3]) << 24;
  }
  for (size_t byte = 0; byte < 4; ++byte) table[28 + byte] = static_cast<uint8_t>((0u - sum) >> (8 * byte));
  return table;
}

Bytes LpcBird(const std::vector<std::pair<uint32_t, Bytes>>& blocks, std::optional<std::array<uint32_t, 4>> key,
              bool endMark = true) {
  BirdWriter writer;
  for (const auto& [address, payload] : blocks) writer.AddFirmware(address, payload);
  if (endMark) writer.AddFirmware(0x20000, {0, 0, 0, 0});
  writer.AddInfo("3003", "3.0.3", kModule, "HS-CTL4");
  if (key) writer.ScrambleFor(*key);
  return writer.File();
}

class RecoveryAtTheBench : public RecoveryTest {
 protected:
  testsupport::ProcessResult RecoverFromFile(LpcChip& chip, const Bytes& bird, const std::string& serial = "2181F0EE") {
    return Run({"-U", "-t", "RECOVER", "-s", chip.Port(), "-d", serial, "-f", WriteFile(bird, "given.bird")});
  }
};

// A file scrambled for another chip, or not at all, descrambles to noise:
// written, it would leave the chip with nothing it can run.
TEST_F(RecoveryAtTheBench, AnImageNotMadeForThisChipNeverReachesTheFlash) {
  const std::string refused =
      "its vector table fails the chip's checksum once descrambled for this chip: the file was made for another "
      "chip, or not scrambled at all";
  struct Case {
    const char* name;
    Bytes bird;
    bool accepted;
  };
  const Case cases[] = {
      {"scrambled for this chip", LpcImage().Bird(kLpcFingerprint), true},
      {"scrambled for another chip", LpcImage().Bird({0x11111111, 0x11111111, 0x11111111, 0x11111111}), false},
      {"not scrambled", LpcBird({{0, VectorTable(false)}}, std::nullopt), false},
      {"checksum made by ReplaceVectorChecksum", LpcBird({{0, VectorTable(true)}}, kLpcFingerprint), true},
      {"a table summed over every word but word 7 wrong", LpcBird({{0, [] {
                                                                      Bytes table = VectorTable(false);
                                                                      table[28] ^= 1;
                                                                      return table;
                                                                    }()}},
                                                                  kLpcFingerprint),
       false},
      {"no block at address 0: nothing to check", LpcBird({{0x1000, Bytes(512, 0x5A)}}, kLpcFingerprint), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LpcChip chip;
    const auto r = RecoverFromFile(chip, c.bird);
    if (c.accepted) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_TRUE(chip.Started());
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Bird file " + (server_dir_.path() / "given.bird").string() + " cannot go to this chip: " +
                         refused + "\n");
    EXPECT_FALSE(Has(r.out, "Rebooting Device")) << r.out;
    EXPECT_FALSE(Erased(chip.rom()));
    EXPECT_TRUE(FlashBlank(chip.rom()));
  }
}

TEST_F(RecoveryAtTheBench, AFileForAnotherModuleThanTheOneNamedIsRefused) {
  LpcChip chip;
  const auto r = RecoverFromFile(chip, LpcImage().Bird(kLpcFingerprint), "2181F0EF");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Bird file " + (server_dir_.path() / "given.bird").string() +
                       " is made for module 2181F0EE, not for 2181F0EF named with -d: give this module's file, or "
                       "leave out -d\n");
  EXPECT_FALSE(Erased(chip.rom()));
}

// Each block is checked before the erase, not found wanting after it.
TEST_F(RecoveryAtTheBench, BlocksTheFlashCannotTakeAreRefusedBeforeTheErase) {
  struct Case {
    const char* name;
    uint32_t address;
    size_t size;
    std::string reason;
  };
  const Case cases[] = {
      {"off a 256-byte boundary", 0x1080, 512, "firmware block 2 at 0x00001080 is not on a 256-byte boundary"},
      {"its last copy past the end", 0x7FF00, 300,
       "firmware block 2 at 0x0007FF00 reaches beyond the chip's 512 KiB of flash"},
      {"past the end", 0x80000, 256, "firmware block 2 at 0x00080000 reaches beyond the chip's 512 KiB of flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LpcChip chip;
    const auto r = RecoverFromFile(
        chip, LpcBird({{0, VectorTable(false)}, {c.address, Bytes(c.size, 0x42)}}, kLpcFingerprint));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot go to this chip: " + c.reason + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(Erased(chip.rom()));
  }
}

TEST_F(RecoveryAtTheBench, ASingleBlockWithoutAnEndMarkIsCountedAsOne) {
  LpcChip chip;
  const auto r = RecoverFromFile(chip, LpcBird({{0, VectorTable(false)}}, kLpcFingerprint, false));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Transferring firmware block 1 of 1, 4096 bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "Transferred 1 blocks, 4096 total bytes")) << r.out;
}

// Once the whole flash is written, a chip that will not echo again has lost
// nothing: it is started all the same.
TEST_F(RecoveryAtTheBench, RefusedFinalEchoIsNoFailedRecovery) {
  bootrom::LpcIspOptions options;
  options.forced_codes['A'] = 1;
  LpcChip chip(options);
  const LpcImage image;
  const auto r = RecoverFromFile(chip, image.Bird(kLpcFingerprint));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(chip.rom().Flash() == image.Flash());
  EXPECT_TRUE(chip.Started());
}

// The chip's own code says what it found wrong; and a code of two digits
// ending in 0 is no success.
TEST_F(RecoveryAtTheBench, TheChipsOwnReturnCodeIsShown) {
  struct Case {
    char command;
    int code;
    std::string shown;
  };
  const Case cases[] = {
      {'E', 9, "(the chip answered E with 9, SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION)"},
      {'C', 10, "(the chip answered C with 10, COMPARE_ERROR)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    bootrom::LpcIspOptions options;
    options.forced_codes[c.command] = c.code;
    LpcChip chip(options);
    const auto r = RecoverFromFile(chip, LpcImage().Bird(kLpcFingerprint));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Recovery Error transfering data to device ==> [2, aErrParam] " + c.shown + "\n");
    EXPECT_FALSE(chip.rom().Running());
  }
}

// Four decimal numbers within 32 bits, or no fingerprint at all.
TEST_F(RecoveryAtTheBench, AFingerprintIsFourDecimalNumbersOrNone) {
  const std::vector<std::vector<std::string>> garbage = {
      {"zzzz", "1", "2", "3"},
      {"\xff\xfe\x01", "1", "2", "3"},
      {"-1", "-1", "-1", "-1"},
      {"1", "2", "3", "99999999999999999999"},
      {"4294967296", "0", "0", "0"},
      {"0x10", "1", "2", "3"},
      {"12", "34"},  // then silence
  };
  for (const std::vector<std::string>& answer : garbage) {
    SCOPED_TRACE(answer[0]);
    bootrom::LpcIspOptions options;
    options.id_answer = answer;
    LpcChip chip(options);
    const auto r = Run({"-N", "-s", chip.Port()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Lines(r.out).empty()) << r.out;
    EXPECT_EQ(r.err, "The chip on " + chip.Port() +
                         " did not answer its identifier request with four 32-bit decimal numbers: reset it into "
                         "its boot loader and try again\nGot no response from chip\n");
  }
  bootrom::LpcIspOptions options;
  options.id_answer = {"4294967295", "0", "1", "2"};
  LpcChip chip(options);
  const auto r = Run({"-N", "-s", chip.Port()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{"[ FFFFFFFF 00000000 00000001 00000002 ]"});
}

// A device that synchronises like an LPC chip, then sends line feeds for as
// long as the line is open.
class LineFeedFlood {
 public:
  LineFeedFlood() {
    char name[256];
    EXPECT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    termios raw;
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    path_ = name;
    thread_ = std::thread([this] { Serve(); });
  }
  ~LineFeedFlood() {
    stop_ = true;
    thread_.join();
    close(master_);
    close(slave_);
  }
  const std::string& path() const { return path_; }

 private:
  void Say(const std::string& text) { (void)!write(master_, text.data(), text.size()); }
  void Serve() {
    std::string line;
    bool flooding = false;
    while (!stop_) {
      if (flooding) Say(std::string(256, '\n'));
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, flooding ? 1 : 10) != 1) continue;
      char byte;
      while (read(master_, &byte, 1) == 1) {
        if (byte == '?' && line.empty()) {
          Say("Synchronized\r\n");
          continue;
        }
        Say(std::string(1, byte));  // the echo
        if (byte != '\n') {
          line += byte;
          continue;
        }
        if (line == "Synchronized\r" || line == "14746\r") Say("OK\r\n");
        if (line == "N\r") flooding = true;
        line.clear();
      }
    }
  }
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(RecoveryAtTheBench, EveryWaitOnAPortIsBounded) {
  {
    SCOPED_TRACE("a pseudo-terminal's master, which never answers and ignores the read settings");
    const auto start = Clock::now();
    const auto r = Run({"-N", "-s", "/dev/ptmx"});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 1) << r.err;
  }
  {
    SCOPED_TRACE("line feeds without end after the identifier request");
    LineFeedFlood device;
    const auto start = Clock::now();
    const auto r = Run({"-N", "-s", device.path()});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("did not answer its identifier request"), std::string::npos) << r.err;
  }
}

// A chip stays synchronised until it is reset: the technician's -N, then
// the recovery, find it so.
TEST_F(RecoveryAtTheBench, FingerprintThenRecoveryOnTheSameChip) {
  LpcChip chip;
  const LpcImage image;
  PublishRecovery(kLpcFingerprint, kModule, 3003);
  PublishBird(kModule, "3003", image.Bird(kLpcFingerprint));
  auto r = Run({"-N", "-s", chip.Port()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = Run({"-U", "-t", "RECOVER", "-s", chip.Port()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(chip.rom().Flash() == image.Flash());
  EXPECT_TRUE(chip.Started());
}

// The chip keeps the rate it was synchronised at: the recovery synchronises
// at the rate it transfers at, and a chip synchronised at another rate
// before is named as such.
TEST_F(RecoveryAtTheBench, TheRateOfTheTransferIsTheRateOfTheSynchronisation) {
  const LpcImage image;
  PublishRecovery(kLpcFingerprint, kModule, 3003);
  PublishBird(kModule, "3003", image.Bird(kLpcFingerprint));
  {
    SCOPED_TRACE("-o 57600 on a fresh chip");
    LpcChip chip;
    const auto r = Run({"-U", "-t", "RECOVER", "-s", chip.Port(), "-o", "57600"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(chip.rom().Flash() == image.Flash());
  }
  {
    SCOPED_TRACE("synchronised at 115200 by -N, then -o 57600");
    LpcChip chip;
    ASSERT_EQ(Run({"-N", "-s", chip.Port()}).exit_code, 0);
    const auto r = Run({"-U", "-t", "RECOVER", "-s", chip.Port(), "-o", "57600"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "The chip on " + chip.Port() +
                         " answers out of step: it is already in command mode (perhaps at another rate) or was "
                         "stopped in a transfer: reset it into its boot loader\nCould not get Device Identifier\n");
    EXPECT_FALSE(Erased(chip.rom()));
  }
}

// The line paced at the real rate, the flash as slow as the datasheet has
// it: 100 ms to erase a sector, 1 ms to program 256 bytes.
TEST_F(RecoveryAtTheBench, LpcRecoveryAtTheRealLineRate) {
  const LpcImage image;
  PublishRecovery(kLpcFingerprint, kModule, 3003);
  PublishBird(kModule, "3003", image.Bird(kLpcFingerprint));
  bootrom::LpcIspOptions datasheet;
  datasheet.erase_ms_per_sector = 100;
  datasheet.copy_ms_per_256 = 1;
  for (uint32_t baud : {115200u, 57600u}) {
    SCOPED_TRACE(baud);
    LpcChip chip(datasheet, baud);
    const auto r = Run({"-U", "-t", "RECOVER", "-s", chip.Port(), "-o", std::to_string(baud)});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(chip.rom().Flash() == image.Flash());
    EXPECT_TRUE(chip.Started());
  }
}

// An i.MX ROM reads fixed 16-byte frames: whatever was left of one (the LPC
// probe, an earlier run stopped between frames), the next run realigns.
TEST_F(RecoveryAtTheBench, AnImxRomLeftOutOfStepIsRealigned) {
  StoreFile(kLoaderSerial, "77.bird", ImxLoaderBird());
  StoreSetting(kLoaderSerial, "LATEST_DOWNLOAD=77.bird");
  for (size_t stray : {1, 5, 15}) {
    SCOPED_TRACE(stray);
    ImxChip& chip = AddImx(ImxChip::Link::Uart);
    const int port = open(chip.Port().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(port, 0);
    ASSERT_EQ(write(port, std::string(stray, '\x5A').data(), stray), static_cast<ssize_t>(stray));
    close(port);
    const auto r = Run({"-N", "-s", chip.Port()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{kImxFingerprintText});
    imx_.reset();
  }
}

// Each failure keeps the line callers know and adds one that says why and
// what to do.
TEST_F(RecoveryAtTheBench, EveryFailureNamesItsCause) {
  const std::string file = WriteFile({1, 2, 3}, "plain-file");
  struct Case {
    const char* name;
    std::string port;
    std::string cause;
  };
  const Case cases[] = {
      {"a missing path", "/dev/ttyUSB97", "No such serial port /dev/ttyUSB97: check its name (ls /dev/ttyUSB* /dev/ttyACM*)"},
      {"a directory", "/dev", "/dev is not a serial port: name the serial device the chip is on, such as /dev/ttyUSB0"},
      {"a regular file", file,
       file + " is not a serial port: name the serial device the chip is on, such as /dev/ttyUSB0"},
      {"a device that is no terminal", "/dev/null",
       "/dev/null is not a serial port: name the serial device the chip is on, such as /dev/ttyUSB0"},
      {"no boot ROM on USB", "USB",
       "No i.MX boot ROM on USB (1FC9:0130): connect the chip in its serial download mode, or name its serial port "
       "with -s"},
  };
  PublishBird(kLoaderSerial, "77", ImxLoaderBird());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run({"-N", "-s", c.port});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.cause + "\nGot no response from chip\n");
    r = Run({"-U", "-t", "RECOVER", "-s", c.port});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.cause + "\nCould not get Device Identifier\n");
  }
}

// A module's own loader, named by its serial number, with the file given.
TEST_F(RecoveryAtTheBench, FingerprintWithAGivenLoaderAndSerialNumber) {
  sim::ModuleConfig own = ImxLoader();
  own.loader_uses_default_serial = false;
  AddImx(ImxChip::Link::Hid, {}, {}, own);
  const auto r = Run({"-N", "-s", "USB", "-d", "2181F0EE", "-f", WriteFile(ImxLoaderBird(), "loader.bird")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{kImxFingerprintText});
}

// Nothing found leaves nothing behind in the store.
TEST_F(RecoveryAtTheBench, AFailedFingerprintLeavesNoEmptyFolder) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const auto r = Run({"-N", "-s", name});
  close(master);
  close(slave);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(StoreDir(kLoaderSerial))) << r.err << r.out;
}

termios Settings(const std::string& port) {
  termios settings{};
  const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0);
  tcgetattr(fd, &settings);
  close(fd);
  return settings;
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         cfgetospeed(&a) == cfgetospeed(&b) && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Ctrl-C in the middle of the flash: the port is as it was, the user is told
// what the flash may hold, and the next run completes the recovery.
TEST_F(RecoveryAtTheBench, AnInterruptedRecoveryRestoresThePortAndSaysWhatItLeft) {
  bootrom::LpcIspOptions slow;
  slow.copy_ms_per_256 = 40;  // a copy of 4096 bytes takes 640 ms
  LpcChip chip(slow);
  const LpcImage image;
  PublishRecovery(kLpcFingerprint, kModule, 3003);
  PublishBird(kModule, "3003", image.Bird(kLpcFingerprint));
  const int holder = open(chip.Port().c_str(), O_RDWR | O_NOCTTY);  // a port's settings outlive its users
  termios before = Settings(chip.Port());
  // Unlike what the tool sets: canonical input, one byte at least, 9600 baud
  // (no echo: the simulated chip would read its own answers).
  before.c_lflag |= ICANON;
  before.c_cc[VMIN] = 1;
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  ASSERT_EQ(tcsetattr(holder, TCSANOW, &before), 0);
  before = Settings(chip.Port());

  // Ctrl-C while the chip copies into flash.
  const auto r = Run({"-U", "-t", "RECOVER", "-s", chip.Port()}, "", [&] {
    const std::vector<std::string> commands = chip.rom().Commands();
    return !commands.empty() && commands.back().rfind("C ", 0) == 0;
  });
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_NE(r.err.find("Interrupted: the chip's flash may be erased or half written, and the module will not start "
                       "until a recovery completes. Running the same recovery again is safe (reset the chip into "
                       "its boot loader first).\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(SameSettings(Settings(chip.Port()), before));
  EXPECT_FALSE(chip.rom().Flash() == image.Flash());

  const auto again = Run({"-U", "-t", "RECOVER", "-s", chip.Port()});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(chip.rom().Flash() == image.Flash());
  close(holder);
}

}  // namespace
