/*
 * Puts an SdpRom in UART mode on a PacedLine: its answers are queued on the line, and each
 * received byte goes to Receive.
 */
#include "SdpRomLinks.h"

namespace bootrom {

SdpUartRom::SdpUartRom(SdpRomOptions options, uint32_t baud)
    : line_(baud), rom_(std::move(options), SdpRom::Link::Uart, [this](const Bytes& bytes) { line_.Send(bytes); }) {}

SdpUartRom::~SdpUartRom() { line_.Stop(); }

bool SdpUartRom::Open() {
  if (!line_.Open()) return false;
  line_.Start([this](uint8_t byte) { rom_.Receive(byte); });
  return true;
}

}  // namespace bootrom
