#pragma once

// The simulated i.MX boot ROM on its two links: a pseudo-terminal (the
// UART, optionally paced at a real line rate) and an emulated USB HID
// device (needs umockdev's preload library).
#include <cstdint>
#include <memory>

#include "PacedLine.h"
#include "SdpRom.h"

namespace fakeusb {
class FakeUsbBus;
class FakeHidDevice;
}  // namespace fakeusb

namespace bootrom {

class SdpUartRom {
 public:
  explicit SdpUartRom(SdpRomOptions options = {}, uint32_t baud = 0);
  ~SdpUartRom();
  // Opens the pseudo-terminal and starts listening; false on failure.
  bool Open();
  const std::string& path() const { return line_.path(); }
  SdpRom& rom() { return rom_; }
  PacedLine& line() { return line_; }

 private:
  PacedLine line_;
  SdpRom rom_;
};

class SdpHidRom {
 public:
  static constexpr uint16_t kVendor = 0x1FC9;
  static constexpr uint16_t kProduct = 0x0130;
  // Reports 1 (16 bytes) and 2 (1024) out, 3 (4) and 4 (64) in.
  static const std::vector<uint8_t>& ReportDescriptor();

  // Plugs the ROM into `bus`, which must outlive it.
  explicit SdpHidRom(fakeusb::FakeUsbBus& bus, SdpRomOptions options = {});
  ~SdpHidRom();
  SdpHidRom(const SdpHidRom&) = delete;
  SdpHidRom& operator=(const SdpHidRom&) = delete;

  SdpRom& rom() { return *rom_; }
  void Unplug();

 private:
  fakeusb::FakeUsbBus& bus_;
  fakeusb::FakeHidDevice* device_;
  std::unique_ptr<SdpRom> rom_;
};

}  // namespace bootrom
