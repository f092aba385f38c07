// updater -N and -U -t RECOVER through the real binary: an LPC chip's ISP
// ROM on a pseudo-terminal, an i.MX chip's serial download ROM on emulated
// USB HID or a pseudo-terminal with the loader it starts enumerating on
// emulated USB, and our update server. Runs under umockdev inside its own
// network namespace.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "RecoveryFixture.h"

namespace {

using namespace recoverytest;

TEST_F(RecoveryTest, FingerprintOfAnLpcChip) {
  LpcChip chip;
  auto r = Run({"-N", "-s", chip.Port()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{kLpcFingerprintText}) << r.out << r.err;

  // The chip stays synchronised after the first run, as a real one does
  // until it is reset: the second run takes it as it is.
  r = Run({"-N", "-s", chip.Port(), "--json"});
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
  EXPECT_EQ(r.err,
            "No boot loader answered on " + std::string(name) +
                ": check the cable, reset the chip into its boot loader, or try a lower rate with -o\n"
                "Got no response from chip\n")
      << r.out;
}

TEST_F(RecoveryTest, LpcRecoveryWritesTheDescrambledImageIntoFlash) {
  LpcChip chip;
  const LpcImage image;
  PublishRecovery(kLpcFingerprint, kModule, 3003);
  PublishBird(kModule, "3003", image.Bird(kLpcFingerprint));
  const auto r = Run({"-U", "-t", "RECOVER", "-s", chip.Port()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // Two blocks before the end mark; the one after it is never written.
  EXPECT_TRUE(Has(r.out, "Transferring firmware block 1 of 2, 10000 bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "Transferring firmware block 2 of 2, 601 bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "Transferred 2 blocks, 10601 total bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "Rebooting Device")) << r.out;
  EXPECT_TRUE(chip.rom().Flash() == image.Flash()) << "the flash is not the image";
  EXPECT_TRUE(chip.Started());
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
            "(70-helmspire-updater.rules) and reconnect the chip\n");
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
                       ": add your user to the dialout group (sudo usermod -aG dialout $USER) and log in again\n");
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
              "A loader file given with -f needs the module's serial number: add -d SERIAL\n"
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
    EXPECT_EQ(r.err,
              "The loader did not appear on USB within 15 s (as module EFCFADFA): check the chip's USB connection, "
              "then reset it into its boot loader\nCould not get Device Identifier\n");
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
    // One failure, one line: the module's refusal, naming the block.
    EXPECT_EQ(r.err, "Module [2181F0EE] refused firmware block 1 of 1 [29, aErrInvalidOption]\n");
  }
}

}  // namespace
