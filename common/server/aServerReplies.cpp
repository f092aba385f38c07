#include "aServerReplies.h"

#include <algorithm>

#include "aUEI.h"

namespace {

constexpr uint8_t kHeartbeat = 0;
constexpr uint8_t kFactory = 94;
constexpr uint8_t kFactoryAreaMask = 0x0F;
constexpr uint8_t kUpdate = 95;
// However long a module keeps a bytes reply going, no more is held.
constexpr size_t kMaxReplyPackets = 4096;

bool same_option_and_index(const aPacket* request, const aPacket* reply) {
  return (reply->data[1] & ueiOPTION_MASK) == (request->data[1] & ueiOPTION_MASK) &&
         (reply->data[2] & ueiSPECIFIER_INDEX_MASK) == (request->data[2] & ueiSPECIFIER_INDEX_MASK);
}

}  // namespace

// The update entity's raw sub-codes are small numbers; its option 10 is a
// UEI bytes value, with the set bit in its option byte.
bool server_has_uei_layout(const aPacket* packet) {
  if (packet->dataSize < 3) return false;
  return aUEI_isUEIPayload(packet) ||
         (packet->data[0] == kUpdate && (packet->data[1] & (ueiOPTION_GET | ueiOPTION_SET)) != 0);
}

bool server_continues_bytes(const aPacket* packet) {
  return server_has_uei_layout(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

bool server_awaits_reply(const aPacket* request) {
  if (request->address == aPACKET_ADDRESS_FORCE_ROUTE) return false;
  // A heartbeat answer closes the module's own exchange; nothing comes back.
  if (request->dataSize == 2 && request->data[0] == kHeartbeat) return false;
  return !server_continues_bytes(request);
}

// Where two requests differ in nothing these fields show (the same get
// asked twice), an answer that comes after its own request's wait looks
// like the next one's: nothing on the wire tells them apart.
bool server_answers(const aPacket* request, const aPacket* reply) {
  // The module answers a synchronisation request from its own address.
  if (request->address == aPACKET_ADDRESS_SYNC && request->dataSize == 0) return reply->dataSize == 0;
  if (reply->address != request->address) return false;
  if (request->dataSize == 0 || reply->dataSize == 0) return request->dataSize == reply->dataSize;
  if (reply->data[0] != request->data[0]) return false;
  if (request->data[0] == kFactory && request->dataSize >= 2)
    return reply->dataSize >= 2 && (reply->data[1] & kFactoryAreaMask) == (request->data[1] & kFactoryAreaMask);
  if (!server_has_uei_layout(request)) return true;
  return reply->dataSize >= 3 && !aUEI_isStreamPacket(reply) && same_option_and_index(request, reply);
}

bool server_continues_reply(const aPacket* request, const aPacket* previous, const aPacket* next) {
  return server_answers(request, next) && aUEI_getBytesSequence(next) == ((aUEI_getBytesSequence(previous) + 1) & ueiBYTES_SEQUENCE_MASK);
}

bool ServerReplyCollector::Offer(const aPacket& packet) {
  if (complete_) return false;
  const bool fits = packets_.empty() ? server_answers(&request_, &packet)
                                     : server_continues_reply(&request_, &last_, &packet);
  if (!fits) return false;
  packets_.emplace_back(2 + packet.dataSize);
  packets_.back()[0] = packet.address;
  packets_.back()[1] = packet.dataSize;
  std::copy(packet.data, packet.data + packet.dataSize, packets_.back().begin() + 2);
  last_ = packet;
  complete_ = !server_continues_bytes(&packet) || packets_.size() == kMaxReplyPackets;
  return true;
}
