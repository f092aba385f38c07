#pragma once

// The serial download protocol over USB HID, through hidapi: commands in
// report 1, data in report 2; the ROM answers with report 3 (its 4-byte
// security-mode word) and report 4 (64 bytes: status or data).
#include <hidapi.h>

#include "SDPLoader_Interface.h"

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  HID_SDPLoader(unsigned short vendorId, unsigned short productId);
  ~HID_SDPLoader() override;
  HID_SDPLoader(const HID_SDPLoader&) = delete;
  HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

  bool init() override;
  // After a failed init: the ROM's node is there, but this user may not
  // open it.
  bool accessDenied() const { return denied; }
  int writeData(const std::vector<uint8_t>& bytes) override;
  // Reads report after report until one read brings nothing within
  // `timeout` milliseconds.
  int readData(std::vector<uint8_t>& bytes, unsigned int timeout) override;
  // A response is report 3 (5 bytes) and report 4 (65): exactly 70 bytes.
  bool getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned int offset, unsigned int& value) override;

 private:
  hid_device* handle = nullptr;
  bool denied = false;
  uint16_t vendorId;
  uint16_t productId;
};
