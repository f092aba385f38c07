/*
 * Simulates a chip whose boot ROM, reached over emulated USB HID or a pseudo-terminal, hands off
 * to a loader module. The ROM's jump callback sets a flag under the mutex and wakes a starter
 * thread. That thread then builds the loader module with its faults and starts its USB transport
 * on the shared bus. The destructor sets the stopping flag and joins the thread before releasing
 * the transport.
 */
#include "ImxChip.h"

namespace tooltest {

ImxChip::ImxChip(fakeusb::FakeUsbBus& bus, Link link, sim::ModuleConfig loader, bootrom::SdpRomOptions options,
                 sim::Faults loader_faults)
    : bus_(bus), loader_config_(std::move(loader)), loader_faults_(loader_faults) {
  loader_config_.starts_in_loader = true;
  if (link == Link::Hid) {
    hid_ = std::make_unique<bootrom::SdpHidRom>(bus_, options);
  } else {
    uart_ = std::make_unique<bootrom::SdpUartRom>(options);
    uart_->Open();
  }
  rom().OnJump([this](uint32_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    jumped_ = true;
    changed_.notify_all();
  });
  starter_ = std::thread([this] { StartLoaderWhenJumped(); });
}

ImxChip::~ImxChip() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  starter_.join();
  transport_.reset();
}

std::string ImxChip::Port() const { return hid_ ? "USB" : uart_->path(); }

bootrom::SdpRom& ImxChip::rom() { return hid_ ? hid_->rom() : uart_->rom(); }

std::shared_ptr<sim::Module> ImxChip::Loader() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loader_;
}

void ImxChip::StartLoaderWhenJumped() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return jumped_ || stopping_; });
    // Stopping, or a prior LoaderNeverEnumerates call, ends the thread with no loader, so Loader()
    // stays null.
    if (stopping_ || never_enumerates_) return;
  }
  auto loader = std::make_shared<sim::Module>(loader_config_);
  loader->SetFaults(loader_faults_);
  auto transport = std::make_unique<sim::UsbTransport>(loader, bus_, HELMSPIRE_VENDOR_ID);
  transport->Start();
  std::lock_guard<std::mutex> lock(mutex_);
  loader_ = std::move(loader);
  transport_ = std::move(transport);
}

}  // namespace tooltest
