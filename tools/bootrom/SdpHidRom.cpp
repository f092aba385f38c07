#include "FakeUsb.h"
#include "SdpRomLinks.h"

namespace bootrom {

const std::vector<uint8_t>& SdpHidRom::ReportDescriptor() {
  static const std::vector<uint8_t> descriptor = {
      0x06, 0x00, 0xFF,  // usage page: vendor defined
      0x09, 0x01,        // usage 1
      0xA1, 0x01,        // collection: application
      0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,              // bytes 0 to 255
      0x85, 0x01, 0x95, 0x10, 0x09, 0x01, 0x91, 0x02,        // report 1: 16 bytes out (command)
      0x85, 0x02, 0x96, 0x00, 0x04, 0x09, 0x01, 0x91, 0x02,  // report 2: 1024 bytes out (data)
      0x85, 0x03, 0x95, 0x04, 0x09, 0x01, 0x81, 0x02,        // report 3: 4 bytes in (security mode)
      0x85, 0x04, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02,        // report 4: 64 bytes in (status, data)
      0xC0};
  return descriptor;
}

SdpHidRom::SdpHidRom(fakeusb::FakeUsbBus& bus, SdpRomOptions options) : bus_(bus) {
  fakeusb::DeviceIdentity identity;
  identity.vendor = kVendor;
  identity.product = kProduct;
  identity.manufacturer = "Emulated";
  identity.product_name = "Serial download ROM";
  device_ = &bus_.PlugHid(identity, ReportDescriptor());
  rom_ = std::make_unique<SdpRom>(std::move(options), SdpRom::Link::Hid,
                                  [device = device_](const Bytes& report) { device->QueueReport(report); });
  device_->OnReport([this](fakeusb::FakeHidDevice&, const Bytes& report) { rom_->ReceiveReport(report); });
}

SdpHidRom::~SdpHidRom() { Unplug(); }

void SdpHidRom::Unplug() {
  if (!device_) return;
  device_->OnReport(nullptr);
  bus_.Unplug(*device_);
  device_ = nullptr;
}

}  // namespace bootrom
