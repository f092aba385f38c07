/*
 * Joins an LpcIspRom to a PacedLine: the ROM's replies are queued on the line, each received byte
 * goes to Receive, and the ROM reads the host's rate from the line.
 */
#include "LpcUartRom.h"

namespace bootrom {

LpcUartRom::LpcUartRom(LpcIspOptions options, uint32_t baud)
    : line_(baud),
      rom_(
          std::move(options), [this](const std::string& text) { line_.Send(text); },
          [this] { return line_.HostRate(); }) {}

LpcUartRom::~LpcUartRom() { Stop(); }

bool LpcUartRom::Open() {
  if (!line_.Open()) return false;
  line_.Start([this](uint8_t byte) { rom_.Receive(byte); });
  return true;
}

void LpcUartRom::Stop() { line_.Stop(); }

}  // namespace bootrom
