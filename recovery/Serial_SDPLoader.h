#pragma once

// The serial download protocol over a UART at 115200 baud, 8N1: packets
// without their report id byte, answers as raw bytes (the 4-byte
// security-mode word, then the status or data).
#include <memory>

#include "SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  // `path` must outlive the transport.
  explicit Serial_SDPLoader(const char* path);
  ~Serial_SDPLoader() override;
  Serial_SDPLoader(const Serial_SDPLoader&) = delete;
  Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

  bool init() override;
  // Returns once the bytes have left the port, or -1 when the port takes
  // none for a while or fails.
  int writeData(const std::vector<uint8_t>& bytes) override;
  // With a timeout, waits for the first byte up to the timeout plus the
  // line time of everything written since the last such read, then takes
  // bytes until the line falls quiet.
  int readData(std::vector<uint8_t>& bytes, unsigned int timeout) override;
  // A response is the security-mode word, then the word read: 8 bytes.
  bool getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned int offset, unsigned int& value) override;

  // The ROM reads commands as fixed 16-byte frames and never drops a
  // partial one: bytes that were none of ours (another boot loader's probe
  // on this port, an earlier run cut short) leave it out of step. Completes
  // the frame it holds, whatever its length, and drops the answer; false
  // when the ROM never answers.
  bool realign();

 private:
  std::unique_ptr<PrivateSerial_SDPLoader> d;
};
