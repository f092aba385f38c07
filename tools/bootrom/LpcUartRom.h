#pragma once

// The simulated LPC ISP ROM on its serial line: a pseudo-terminal, paced at
// a real rate when asked, and the ROM keeping the rate the host's end was
// set to when it synchronised.
#include <cstdint>
#include <string>

#include "LpcIspRom.h"
#include "PacedLine.h"

namespace bootrom {

class LpcUartRom {
 public:
  explicit LpcUartRom(LpcIspOptions options = {}, uint32_t baud = 0);
  ~LpcUartRom();
  LpcUartRom(const LpcUartRom&) = delete;
  LpcUartRom& operator=(const LpcUartRom&) = delete;

  // Opens the pseudo-terminal and starts listening; false on failure.
  bool Open();
  void Stop();
  const std::string& path() const { return line_.path(); }
  LpcIspRom& rom() { return rom_; }

 private:
  PacedLine line_;
  LpcIspRom rom_;
};

}  // namespace bootrom
