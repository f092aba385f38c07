// Starting a loader image in an i.MX chip's RAM through its serial download
// ROM, on USB HID or on a serial port.
#include <memory>
#include <vector>

#include "HID_SDPLoader.h"
#include "Log.h"
#include "Recovery.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

constexpr unsigned short kRomVendor = 0x1FC9;
constexpr unsigned short kRomProduct = 0x0130;
constexpr uint32_t kDefaultStart = 0x20000400;
constexpr uint32_t kAddressSize = 4;

uint32_t start_address(const BirdFile& file) {
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_LOADER_START))
    if (block.length >= kAddressSize) return bird::GetInt(block.data);
  return kDefaultStart;
}

}  // namespace

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& file, const std::string& port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPLoader loader;
  Serial_SDPLoader* serial = nullptr;
  HID_SDPLoader* hid = nullptr;
  if (port == "USB") {
    hid = new HID_SDPLoader(kRomVendor, kRomProduct);
    loader.setLoader(hid);
  } else {
    serial = new Serial_SDPLoader(port.c_str());
    loader.setLoader(serial);
  }
  if (loader.init() != SDPLoader::kOk) {
    if (hid) return hid->accessDenied() ? aErrPermission : aErrNotFound;
    return aErrIO;
  }
  // The LPC probe ran first on this port and began a command frame that the
  // ROM keeps waiting to complete: every command would be read out of step.
  if (serial && !serial->realign()) return aErrNotReady;

  int index = 0;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_LOADER)) {
    const uint32_t address = bird::GetInt(block.data);
    std::vector<uint8_t> image(block.data + kAddressSize, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", index++, image.size(),
             static_cast<int>(address));
    const uint8_t written = loader.writeLoader(std::move(image), address);
    if (written == SDPLoader::kNoAnswer) return aErrNotReady;
    if (written != SDPLoader::kOk) return aErrConnection;
  }
  loader.startLoader(start_address(file));
  return aErrNone;
}
