#pragma once

// An i.MX module whose firmware no longer starts, for end-to-end recovery
// runs: its boot ROM on emulated USB HID or on a pseudo-terminal, and the
// loader image that the ROM starts, which then enumerates on emulated USB
// as a module running its loader (under the generic loader's serial
// number). Needs umockdev's preload library.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FakeUsb.h"
#include "SdpRomLinks.h"
#include "SimTransports.h"

namespace tooltest {

class ImxChip {
 public:
  enum class Link { Hid, Uart };

  // `loader` is what the started loader is: its chip identifier, the
  // module's own serial number, whether it enumerates under the generic
  // loader's serial number instead, and the build it runs after REBOOT.
  ImxChip(fakeusb::FakeUsbBus& bus, Link link, sim::ModuleConfig loader, bootrom::SdpRomOptions options = {},
          sim::Faults loader_faults = {});
  ~ImxChip();
  ImxChip(const ImxChip&) = delete;
  ImxChip& operator=(const ImxChip&) = delete;

  // The port text that reaches the ROM: "USB", or the pty's path.
  std::string Port() const;
  bootrom::SdpRom& rom();
  // The started loader, once the ROM jumped into it (null before).
  std::shared_ptr<sim::Module> Loader();
  // Fault: the ROM starts the image, but no loader ever enumerates.
  void LoaderNeverEnumerates() { never_enumerates_ = true; }

 private:
  void StartLoaderWhenJumped();

  fakeusb::FakeUsbBus& bus_;
  sim::ModuleConfig loader_config_;
  sim::Faults loader_faults_;
  std::unique_ptr<bootrom::SdpHidRom> hid_;
  std::unique_ptr<bootrom::SdpUartRom> uart_;
  bool never_enumerates_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool jumped_ = false;
  bool stopping_ = false;
  std::shared_ptr<sim::Module> loader_;
  std::unique_ptr<sim::UsbTransport> transport_;
  // Plugging a device from the ROM's own thread (umockdev's, for HID)
  // would wait on that thread: the loader starts from this one.
  std::thread starter_;
};

}  // namespace tooltest
