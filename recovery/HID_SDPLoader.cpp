#include "HID_SDPLoader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"

namespace {

constexpr size_t kReportBuffer = 65;
constexpr uint8_t kSecurityReport = 3;
constexpr size_t kSecurityReportLength = 5;  // id and the 4-byte word
constexpr size_t kResponseLength = 70;       // report 3, then report 4
constexpr size_t kStatusAt = 6;              // report 4's first payload byte
constexpr unsigned int kMaxOffset = 15;

// hidapi says only that no device opened; the node's permissions tell a
// chip that is absent from one that this user may not reach.
bool node_denied(unsigned short vendor, unsigned short product) {
  hid_device_info* devices = hid_enumerate(vendor, product);
  bool denied = false;
  for (const hid_device_info* device = devices; device && !denied; device = device->next)
    denied = device->path && access(device->path, R_OK | W_OK) != 0 && errno == EACCES;
  hid_free_enumeration(devices);
  return denied;
}

}  // namespace

HID_SDPLoader::HID_SDPLoader(unsigned short vendor, unsigned short product) : vendorId(vendor), productId(product) {}

HID_SDPLoader::~HID_SDPLoader() {
  if (handle) hid_close(handle);
  handle = nullptr;
  hid_exit();
}

bool HID_SDPLoader::init() {
  hid_init();
  handle = hid_open(vendorId, productId, nullptr);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
  if (!handle) denied = node_denied(vendorId, productId);
  return handle != nullptr;
}

int HID_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
  if (!handle) return -1;
  return hid_write(handle, bytes.data(), bytes.size());
}

int HID_SDPLoader::readData(std::vector<uint8_t>& bytes, unsigned int timeout) {
  if (!handle) return 0;
  int total = 0;
  uint8_t report[kReportBuffer];
  for (;;) {
    memset(report, 0, sizeof report);
    const int n = hid_read_timeout(handle, report, sizeof report, static_cast<int>(timeout));
    if (n <= 0) return total;
    // hidapi hands report 3 over at the buffer's size; the ROM's word is 4 bytes.
    const size_t take = report[0] == kSecurityReport ? kSecurityReportLength : static_cast<size_t>(n);
    bytes.insert(bytes.end(), report, report + take);
    total += static_cast<int>(take);
  }
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned int offset, unsigned int& value) {
  if (bytes.size() != kResponseLength || offset > kMaxOffset) return false;
  const size_t at = offset + kStatusAt;
  value |= static_cast<unsigned int>(bytes[at]) | static_cast<unsigned int>(bytes[at + 1]) << 8 |
           static_cast<unsigned int>(bytes[at + 2]) << 16 | static_cast<unsigned int>(bytes[at + 3]) << 24;
  return true;
}
