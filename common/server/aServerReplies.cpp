#include "aServerReplies.h"

#include "aUEI.h"

namespace {

constexpr uint8_t kHeartbeat = 0;
constexpr uint8_t kFactory = 94;
constexpr uint8_t kFactoryAreaMask = 0x0F;
constexpr uint8_t kUpdate = 95;
// However long a module keeps a bytes reply going, no more is held.
constexpr size_t kMaxReplyPackets = 4096;

struct Expected {
  const aPacket* request;
  const aPacket* previous;  // the last packet of a bytes reply so far, or null
};

bool expected_reply(const aPacket* packet, void* reference) {
  const Expected* expected = static_cast<const Expected*>(reference);
  return expected->previous ? server_continues_reply(expected->request, expected->previous, packet)
                            : server_answers(expected->request, packet);
}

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

std::vector<aPacket*> server_collect_replies(const aPacket* request, const ServerAwait& await) {
  std::vector<aPacket*> replies;
  Expected expected{request, nullptr};
  while (aPacket* reply = await(expected_reply, &expected)) {
    replies.push_back(reply);
    if (!server_continues_bytes(reply) || replies.size() == kMaxReplyPackets) break;
    expected.previous = reply;
  }
  return replies;
}
