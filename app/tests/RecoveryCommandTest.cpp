// updater -N and -U -t RECOVER through the real binary: an LPC chip's ISP
// ROM on a pseudo-terminal, an i.MX chip's serial download ROM on emulated
// USB HID or a pseudo-terminal with the loader it starts enumerating on
// emulated USB, and our update server. Runs under umockdev inside its own
// network namespace.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "FakeUsb.h"
#include "ImxChip.h"
#include "LpcIspRom.h"
#include "PacedLine.h"
#include "ToolFixture.h"

namespace {

using tooltest::Bytes;
using tooltest::ImxChip;
using tooltest::Lines;

constexpr uint32_t kModule = 0x2181F0EE;
constexpr uint32_t kLoaderSerial = 0xEFCFADFA;
// What the simulated LPC ROM reports for its device serial number.
constexpr std::array<uint32_t, 4> kLpcFingerprint = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
constexpr const char* kLpcFingerprintText = "[ 12345678 9ABCDEF0 0F1E2D3C 4B5A6978 ]";
// What the i.MX loader reports as identifier values 0 to 3.
constexpr std::array<uint32_t, 4> kImxIdentifier = {0xA0A0A0A0, 0xB1B1B1B1, 0xC2C2C2C2, 0xD3D3D3D3};
constexpr std::array<uint32_t, 4> kImxFingerprint = {0xD3D3D3D3, 0xC2C2C2C2, 0xB1B1B1B1, 0xA0A0A0A0};
constexpr const char* kImxFingerprintText = "[ D3D3D3D3 C2C2C2C2 B1B1B1B1 A0A0A0A0 ]";

bool Has(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text))
    if (l == line) return true;
  return false;
}

// An LPC chip's ISP ROM on a pseudo-terminal.
class LpcChip {
 public:
  explicit LpcChip(bootrom::LpcIspOptions options = {}) {
    EXPECT_TRUE(line_.Open());
    rom_ = std::make_unique<bootrom::LpcIspRom>(options, [this](const std::string& text) { line_.Send(text); });
    line_.Start([this](uint8_t byte) { rom_->Receive(byte); });
  }
  ~LpcChip() { line_.Stop(); }
  const std::string& Port() const { return line_.path(); }
  bootrom::LpcIspRom& rom() { return *rom_; }

 private:
  bootrom::PacedLine line_;
  std::unique_ptr<bootrom::LpcIspRom> rom_;
};

// The LPC recovery image: 10,000 bytes at 0 (chunks of 4096, 4096 and
// 1808), 601 bytes at 0xFD00 (no multiple of 4; its copy reaches into the
// next sector), the 4-byte end mark, and a block after it that must never
// be written. Scrambled for the chip.
struct LpcImage {
  Bytes first = BirdWriter::Pattern({0x01, 0x23, 0x45, 0x67, 0x89}, 10000);
  Bytes second = BirdWriter::Pattern({0xAB, 0xCD, 0xEF}, 601);
  Bytes Bird(const std::array<uint32_t, 4>& key, bool generic = false) const {
    BirdWriter writer;
    writer.AddFirmware(0x0000, first)
        .AddFirmware(0xFD00, second)
        .AddFirmware(0x20000, {0, 0, 0, 0})
        .AddFirmware(0x30000, Bytes(256, 0x99))
        .AddInfo("3003", "3.0.3", kModule, "HS-CTL4")
        .ScrambleFor(key);
    if (generic) writer.AddSerialOffsets(0x10, 0x40);
    return writer.File();
  }
  Bytes Flash() const {
    Bytes flash(bootrom::LpcIspRom::kFlashSize, 0xFF);
    std::copy(first.begin(), first.end(), flash.begin());
    std::copy(second.begin(), second.end(), flash.begin() + 0xFD00);
    return flash;
  }
};

// The loader image that an i.MX ROM runs: two blocks, started at
// 0x20000400 unless the file says otherwise.
Bytes ImxLoaderBird(std::optional<uint32_t> start = std::nullopt) {
  BirdWriter writer;
  writer.AddLoader(0x20000000, BirdWriter::Pattern({0xB0, 0x0C}, 0x800))
      .AddLoader(0x20200000, BirdWriter::Pattern({0x1D, 0xEA}, 3000));
  if (start) writer.AddLoaderStart(*start);
  writer.AddInfo("77", "1.0.0", kLoaderSerial, "HS-LOADER");
  return writer.File();
}

// The firmware the i.MX loader receives.
Bytes ImxFirmwareBird() {
  BirdWriter writer;
  writer.AddFirmware(0x60000000, BirdWriter::Pattern({0x42, 0x24, 0x99}, 5000))
      .AddInfo("4004", "4.0.4", kModule, "HS-CTL4");
  return writer.File();
}

sim::ModuleConfig ImxLoader() {
  sim::ModuleConfig config;
  config.serial = kModule;
  config.model = 0x0C;
  config.chip_identifier = kImxIdentifier;
  config.next_build = 4004;
  return config;
}

class RecoveryTest : public tooltest::ToolTest {
 protected:
  void TearDown() override {
    imx_.reset();
    tooltest::ToolTest::TearDown();
  }
  ImxChip& AddImx(ImxChip::Link link, bootrom::SdpRomOptions options = {}, sim::Faults loader_faults = {}) {
    imx_ = std::make_unique<ImxChip>(bus_, link, ImxLoader(), options, loader_faults);
    return *imx_;
  }
  std::string WriteFile(const Bytes& bytes, const std::string& name) {
    const std::string path = (server_dir_.path() / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  bool ServerWasAsked(const std::string& op) {
    for (const std::string& request : server_->Requests())
      if (request.find("op=" + op) != std::string::npos) return true;
    return false;
  }

  fakeusb::FakeUsbBus bus_;
  std::unique_ptr<ImxChip> imx_;
};

TEST_F(RecoveryTest, FingerprintOfAnLpcChip) {
  LpcChip chip;
  auto r = Run({"-N", "-s", chip.Port()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{kLpcFingerprintText}) << r.out << r.err;

  LpcChip fresh;  // the first run left its chip synchronised
  r = Run({"-N", "-s", fresh.Port(), "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out),
            nlohmann::json::parse(R"({"fingerprint": ["12345678", "9ABCDEF0", "0F1E2D3C", "4B5A6978"],
                                      "chip_family": "LPC"})"));
}

// The LPC probe finds nothing, and no i.MX ROM answers either.
TEST_F(RecoveryTest, FingerprintWhereNothingAnswers) {
  PublishBird(kLoaderSerial, "77", ImxLoaderBird());
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto r = Run({"-N", "-s", name});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  close(master);
  close(slave);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Got no response from chip\n") << r.out;
}

TEST_F(RecoveryTest, LpcRecoveryWritesTheDescrambledImageIntoFlash) {
  LpcChip chip;
  const LpcImage image;
  PublishRecovery(kLpcFingerprint, kModule, 3003);
  PublishBird(kModule, "3003", image.Bird(kLpcFingerprint));
  const auto r = Run({"-U", "-t", "RECOVER", "-s", chip.Port()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Has(r.out, "Transferring firmware block 1 of 3, 10000 bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "Transferring firmware block 2 of 3, 601 bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "Transferred 3 blocks, 10601 total bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "Rebooting Device")) << r.out;
  EXPECT_TRUE(chip.rom().Flash() == image.Flash()) << "the flash is not the image";
  EXPECT_TRUE(chip.rom().Running());
  EXPECT_EQ(chip.rom().Commands().back(), "G 0 T");
  // Downloaded into the module's store on the way.
  EXPECT_EQ(ReadStoreFile(kModule, "3003.bird").size(), image.Bird(kLpcFingerprint).size());
}

TEST_F(RecoveryTest, LpcRecoveryFromAGivenFileAndBuild) {
  const LpcImage image;
  {
    SCOPED_TRACE("-f FILE: no recovery query");
    LpcChip chip;
    const auto r = Run({"-U", "-t", "RECOVER", "-s", chip.Port(), "-d", "2181F0EE", "-f",
                        WriteFile(image.Bird(kLpcFingerprint), "given.bird")});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(chip.rom().Flash() == image.Flash());
    EXPECT_FALSE(ServerWasAsked("fix"));
  }
  {
    SCOPED_TRACE("-b BUILD overrides the server's build");
    LpcChip chip;
    PublishRecovery(kLpcFingerprint, kModule, 3003);
    PublishBird(kModule, "3003", LpcImage{.first = Bytes(4096, 0x33)}.Bird(kLpcFingerprint));
    PublishBird(kModule, "3002", image.Bird(kLpcFingerprint));
    const auto r = Run({"-U", "-t", "RECOVER", "-s", chip.Port(), "-b", "3002", "-o", "57600"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(chip.rom().Flash() == image.Flash());
  }
}

TEST_F(RecoveryTest, LpcRecoveryRecoversFromAChecksumResend) {
  bootrom::LpcIspOptions options;
  options.resend_from = 3;
  LpcChip chip(options);
  const LpcImage image;
  PublishRecovery(kLpcFingerprint, kModule, 3003);
  PublishBird(kModule, "3003", image.Bird(kLpcFingerprint));
  const auto r = Run({"-U", "-t", "RECOVER", "-s", chip.Port()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(chip.rom().Flash() == image.Flash());
}

TEST_F(RecoveryTest, LpcChipFallingSilentMidTransfer) {
  bootrom::LpcIspOptions options;
  options.silent_after = 'C';
  LpcChip chip(options);
  PublishRecovery(kLpcFingerprint, kModule, 3003);
  PublishBird(kModule, "3003", LpcImage().Bird(kLpcFingerprint));
  const auto start = std::chrono::steady_clock::now();
  const auto r = Run({"-U", "-t", "RECOVER", "-s", chip.Port()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Recovery Error transfering data to device ==> ["), std::string::npos) << r.err;
}

TEST_F(RecoveryTest, Refusals) {
  struct Case {
    const char* name;
    uint32_t entry_build;  // the server's recovery build (0: no entry)
    bool generic;
    std::string error;
  };
  const Case cases[] = {
      {"no recovery entry", 0, false, "Failed to retrieve recovery information from Tolvenar server"},
      {"a recovery build the server does not have", 3009, false, "Failed to load bird file"},
      {"a generic image", 3005, true, "Updater does not support offline recovery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LpcChip chip;
    if (c.entry_build != 0) PublishRecovery(kLpcFingerprint, kModule, c.entry_build);
    PublishBird(kModule, "3005", LpcImage().Bird(kLpcFingerprint, c.generic));
    const auto r = Run({"-U", "-t", "RECOVER", "-s", chip.Port()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.error + "\n"), std::string::npos) << r.err;
    EXPECT_TRUE(chip.rom().Flash() == Bytes(bootrom::LpcIspRom::kFlashSize, 0xFF)) << "flash touched";
  }
  const auto r = Run({"-U", "-t", "RECOVER"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Must specify the serial port used for connecting\n");
}

// No store entry for the generic loader: it is downloaded in silence, sent
// through the ROM on USB HID, and read back under its build number.
TEST_F(RecoveryTest, FingerprintOfAnImxChipOnUsb) {
  ImxChip& chip = AddImx(ImxChip::Link::Hid);
  PublishBird(kLoaderSerial, "77", ImxLoaderBird());
  const auto r = Run({"-N", "-s", "USB"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{kImxFingerprintText}) << r.out << r.err;
  const std::vector<bootrom::SdpWrite> writes = chip.rom().Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].address, 0x20000000u);
  EXPECT_EQ(writes[1].address, 0x20200000u);
  EXPECT_EQ(writes[1].bytes, BirdWriter::Pattern({0x1D, 0xEA}, 3000));
  EXPECT_EQ(chip.rom().JumpAddress(), 0x20000400u);
  EXPECT_FALSE(ReadStoreFile(kLoaderSerial, "77.bird").empty());
  ASSERT_NE(chip.Loader(), nullptr);
  EXPECT_EQ(chip.Loader()->GetCounters().resets, 1u);  // -N leaves no loader running
}

// Over a UART the LPC probe's "?" reaches the i.MX ROM first, which reads
// it as the start of a command frame.
TEST_F(RecoveryTest, FingerprintOfAnImxChipOnAUartAfterTheLpcProbe) {
  ImxChip& chip = AddImx(ImxChip::Link::Uart);
  StoreFile(kLoaderSerial, "77.bird", ImxLoaderBird(0x20200010));
  StoreSetting(kLoaderSerial, "LATEST_DOWNLOAD=77.bird");
  const auto r = Run({"-N", "-s", chip.Port()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{kImxFingerprintText}) << r.out << r.err;
  EXPECT_EQ(chip.rom().JumpAddress(), 0x20200010u);
  EXPECT_FALSE(ServerWasAsked("bird"));
}

// A user without root, as on a desktop: device nodes are root's unless a
// udev rule tags them for the user at the seat.
constexpr uid_t kSeatUser = 65534;

TEST_F(RecoveryTest, BootRomTheUserMayNotOpenIsNamedWithTheFix) {
  bus_.EnforceNodeAccess(fakeusb::UdevRules::Parse(""), kSeatUser);
  AddImx(ImxChip::Link::Hid);
  PublishBird(kLoaderSerial, "77", ImxLoaderBird());
  const auto r = RunAsUser(kSeatUser, {"-N", "-s", "USB"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Permission denied opening the i.MX boot ROM on USB: install the udev rules that come with updater "
            "(70-helmspire-updater.rules) and reconnect the chip\nGot no response from chip\n");
}

// The build's rules file, applied by the emulated udev, opens the ROM's
// hidraw node and then the loader's USB node to the same user.
TEST_F(RecoveryTest, UdevRulesLetTheUserReadAnImxFingerprint) {
  bus_.EnforceNodeAccess(fakeusb::UdevRules::Load(UDEV_RULES_FILE), kSeatUser);
  AddImx(ImxChip::Link::Hid);
  PublishBird(kLoaderSerial, "77", ImxLoaderBird());
  const auto r = RunAsUser(kSeatUser, {"-N", "-s", "USB"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{kImxFingerprintText});
}

TEST_F(RecoveryTest, SerialPortTheUserMayNotOpenIsNamedWithTheFix) {
  LpcChip chip;  // its pseudo-terminal is root's, as a tty of the dialout group is to others
  const auto r = RunAsUser(kSeatUser, {"-N", "-s", chip.Port()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Permission denied opening serial port " + chip.Port() +
                       ": add your user to the dialout group (sudo usermod -aG dialout $USER) and log in again\n"
                       "Got no response from chip\n");
}

TEST_F(RecoveryTest, ImxRecoveryThroughTheRunningLoader) {
  for (ImxChip::Link link : {ImxChip::Link::Hid, ImxChip::Link::Uart}) {
    SCOPED_TRACE(link == ImxChip::Link::Hid ? "USB HID" : "UART");
    ImxChip& chip = AddImx(link);
    PublishBird(kLoaderSerial, "77", ImxLoaderBird());
    PublishRecovery(kImxFingerprint, kModule, 4004);
    PublishBird(kModule, "4004", ImxFirmwareBird());
    const auto r = Run({"-U", "-t", "RECOVER", "-s", chip.Port()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::shared_ptr<sim::Module> module = chip.Loader();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->ReadFlash(0x60000000, 5000), BirdWriter::Pattern({0x42, 0x24, 0x99}, 5000));
    EXPECT_FALSE(module->RunningLoader());
    EXPECT_EQ(module->CurrentSerial(), kModule);
    EXPECT_EQ(module->Config().build, 4004u);
    EXPECT_EQ(module->GetCounters().resets, 0u);
    imx_.reset();
  }
}

TEST_F(RecoveryTest, ImxRefusals) {
  {
    SCOPED_TRACE("a loader file without a serial number");
    AddImx(ImxChip::Link::Hid);
    const auto r = Run({"-N", "-s", "USB", "-f", WriteFile(ImxLoaderBird(), "loader.bird")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Add serial number or remove the bird filename to use a default recovery image.\n"
              "Got no response from chip\n");
  }
  {
    SCOPED_TRACE("the loader never enumerates");
    ImxChip& chip = AddImx(ImxChip::Link::Hid);
    chip.LoaderNeverEnumerates();
    PublishBird(kLoaderSerial, "77", ImxLoaderBird());
    const auto start = std::chrono::steady_clock::now();
    const auto r = Run({"-U", "-t", "RECOVER", "-s", "USB"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Could not get Device Identifier\n");
    EXPECT_TRUE(chip.rom().Running());
  }
  {
    SCOPED_TRACE("the loader refuses the firmware");
    sim::Faults faults;
    faults.firmware_prepare_status = 3;
    AddImx(ImxChip::Link::Hid, {}, faults);
    PublishRecovery(kImxFingerprint, kModule, 4004);
    PublishBird(kModule, "4004", ImxFirmwareBird());
    const auto r = Run({"-U", "-t", "RECOVER", "-s", "USB"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Failed to transfer firmware\n"), std::string::npos) << r.err;
  }
}

}  // namespace
