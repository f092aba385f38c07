#pragma once

// One transport to an i.MX boot ROM's serial download protocol. Packets are
// always built in the USB HID layout, report id first; a transport that has
// no reports (a UART) leaves that byte out.
#include <cstdint>
#include <vector>

class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  // Opens the transport.
  virtual bool init() = 0;
  // One command or data packet; the bytes written, negative on error.
  virtual int writeData(const std::vector<uint8_t>& bytes) = 0;
  // Appends what the device sends, waiting at most about `timeout`
  // milliseconds for it (0: takes only what is already there); the count
  // appended.
  virtual int readData(std::vector<uint8_t>& bytes, unsigned int timeout) = 0;
  // ORs the little-endian status or data word found `offset` bytes into a
  // response's payload into `value`; false unless the response has the
  // transport's shape.
  virtual bool getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned int offset, unsigned int& value) = 0;
};
