#pragma once

#include <optional>

#include "SimModule.h"

namespace sim {

// Module-side packet framing: address, length, data. A length above 28 is
// noise; the reader drops it and starts over.
class PacketReader {
 public:
  std::optional<Packet> Take(uint8_t byte) {
    if (state_ == 0) {
      packet_ = Packet{byte, {}};
      state_ = 1;
      return std::nullopt;
    }
    if (state_ == 1) {
      if (byte > 28) {
        state_ = 0;
        return std::nullopt;
      }
      length_ = byte;
      state_ = 2;
    } else {
      packet_.data.push_back(byte);
    }
    if (packet_.data.size() < length_) return std::nullopt;
    state_ = 0;
    return packet_;
  }

 private:
  int state_ = 0;
  size_t length_ = 0;
  Packet packet_;
};

inline Bytes WireBytes(const Packet& packet) {
  Bytes wire = {packet.address, static_cast<uint8_t>(packet.data.size())};
  wire.insert(wire.end(), packet.data.begin(), packet.data.end());
  return wire;
}

}  // namespace sim
