#pragma once

// Which module packets answer which client request. The server asks the
// module one request at a time and takes as its answer only a packet that
// fits it; anything else the module sends is nobody's reply.
#include <cstdint>
#include <vector>

#include "aPacket.h"

// Command, option byte and specifier, as UEI packets carry them: UEI
// commands, and the update entity's bytes value.
bool server_has_uei_layout(const aPacket* packet);
// A middle packet of a multi-packet bytes value: a full UEI bytes packet
// whose trailer says more follows. Non-UEI packets of the same length carry
// data in that byte, not a trailer.
bool server_continues_bytes(const aPacket* packet);
// The module answers this request at all.
bool server_awaits_reply(const aPacket* request);
// `reply` can be the module's answer to `request`: same module, same
// command, and for UEI commands the same option and entity index.
bool server_answers(const aPacket* request, const aPacket* reply);
// `next` continues the bytes reply whose last packet so far is `previous`.
bool server_continues_reply(const aPacket* request, const aPacket* previous, const aPacket* next);

// Gathers the module's answer to one request from what the module sends:
// one packet, or the packets of a bytes value up to the one that does not
// continue (at most 4096: however long a module keeps one going, no more
// is held).
class ServerReplyCollector {
 public:
  explicit ServerReplyCollector(const aPacket& request) : request_(request) {}
  // A packet from the module: false when it is not part of the answer.
  bool Offer(const aPacket& packet);
  bool Complete() const { return complete_; }
  // The answer so far, each packet in wire form.
  const std::vector<std::vector<uint8_t>>& Packets() const { return packets_; }

 private:
  aPacket request_;
  aPacket last_{};
  std::vector<std::vector<uint8_t>> packets_;
  bool complete_ = false;
};
