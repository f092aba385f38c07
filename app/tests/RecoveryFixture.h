#pragma once

// What the recovery tests share: an LPC chip's ISP ROM on a pseudo-terminal
// (its line paced at a real rate when asked), the images for both chip
// families, and a fixture with the emulated USB bus for an i.MX chip.
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "FakeUsb.h"
#include "ImxChip.h"
#include "LpcUartRom.h"
#include "ToolFixture.h"

namespace recoverytest {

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

inline bool Has(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text))
    if (l == line) return true;
  return false;
}

// An LPC chip's ISP ROM on a pseudo-terminal; it keeps the rate it was
// synchronised at.
class LpcChip {
 public:
  // `baud`: the line's real pace (0: none).
  explicit LpcChip(bootrom::LpcIspOptions options = {}, uint32_t baud = 0) : rom_(std::move(options), baud) {
    EXPECT_TRUE(rom_.Open());
  }
  const std::string& Port() const { return rom_.path(); }
  bootrom::LpcIspRom& rom() { return rom_.rom(); }
  // Whether the chip was told to run its flash: the tool sends "G" last
  // and ends without waiting, so the line may still carry it.
  bool Started() {
    for (int waited = 0; waited < 200 && !rom().Running(); ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rom().Running();
  }

 private:
  bootrom::LpcUartRom rom_;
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
        .SetLpcVectorChecksum()
        .ScrambleFor(key);
    if (generic) writer.AddSerialOffsets(0x10, 0x40);
    return writer.File();
  }
  Bytes Flash() const {
    Bytes flash(bootrom::LpcIspRom::kFlashSize, 0xFF);
    std::copy(first.begin(), first.end(), flash.begin());
    // Word 7 as the chip wants it: words 0 to 7 sum to zero.
    uint32_t sum = 0;
    for (size_t at = 0; at < 28; at += 4)
      sum += flash[at] | flash[at + 1] << 8 | flash[at + 2] << 16 | static_cast<uint32_t>(flash[at + 3]) << 24;
    for (size_t byte = 0; byte < 4; ++byte) flash[28 + byte] = static_cast<uint8_t>((0u - sum) >> (8 * byte));
    std::copy(second.begin(), second.end(), flash.begin() + 0xFD00);
    return flash;
  }
};

// The loader image that an i.MX ROM runs: two blocks, started at
// 0x20000400 unless the file says otherwise.
inline Bytes ImxLoaderBird(std::optional<uint32_t> start = std::nullopt) {
  BirdWriter writer;
  writer.AddLoader(0x20000000, BirdWriter::Pattern({0xB0, 0x0C}, 0x800))
      .AddLoader(0x20200000, BirdWriter::Pattern({0x1D, 0xEA}, 3000));
  if (start) writer.AddLoaderStart(*start);
  writer.AddInfo("77", "1.0.0", kLoaderSerial, "HS-LOADER");
  return writer.File();
}

// The firmware the i.MX loader receives.
inline Bytes ImxFirmwareBird() {
  BirdWriter writer;
  writer.AddFirmware(0x60000000, BirdWriter::Pattern({0x42, 0x24, 0x99}, 5000))
      .AddInfo("4004", "4.0.4", kModule, "HS-CTL4");
  return writer.File();
}

inline sim::ModuleConfig ImxLoader() {
  sim::ModuleConfig config;
  config.serial = kModule;
  config.model = 0x0C;
  config.chip_identifier = kImxIdentifier;
  config.loader_uses_default_serial = true;  // the generic loader
  config.next_build = 4004;
  return config;
}

class RecoveryTest : public tooltest::ToolTest {
 protected:
  void TearDown() override {
    imx_.reset();
    tooltest::ToolTest::TearDown();
  }
  ImxChip& AddImx(ImxChip::Link link, bootrom::SdpRomOptions options = {}, sim::Faults loader_faults = {},
                  sim::ModuleConfig loader = ImxLoader()) {
    imx_ = std::make_unique<ImxChip>(bus_, link, loader, options, loader_faults);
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

}  // namespace recoverytest
