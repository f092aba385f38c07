// Factory data (command 94): per-area bytes written at manufacture, moved
// in packets and closed with the byte count.
#include <algorithm>
#include <cstring>

#include "LinkImpl.h"

namespace Tolvenar {
namespace Helmspire {

namespace {

// Command code of the factory data entity, the first data byte of every request and answer.
constexpr uint8_t kFactory = 94;
// Sub-code flags, combined with the area in the low 4 bits of byte 1: kFirst starts a transfer,
// kWriteBit marks a write, kEnd closes with a count, and kErrorBit marks a failed answer.
constexpr uint8_t kFirst = 0x40;
constexpr uint8_t kWriteBit = 0x10;
constexpr uint8_t kEnd = 0x20;
constexpr uint8_t kErrorBit = 0x80;
constexpr uint8_t kAreaMask = 0x0F;
// A read answer of 28 bytes carries 26 data bytes and means more may follow.
constexpr uint8_t kFullAnswer = 28;
constexpr size_t kWriteChunk = 26;
constexpr uint32_t kReplyMs = 1000;

// An answer is known by its command and the area in the low bits of its
// sub-code; the rest of the sub-code (first, write, error) may be anything.
struct Answer {
  uint8_t address;
  uint8_t area;
};

bool answer_filter(const aPacket* packet, void* reference) {
  const Answer* a = static_cast<const Answer*>(reference);
  return packet->address == a->address && packet->dataSize >= 2 && packet->data[0] == kFactory &&
         (packet->data[1] & kAreaMask) == a->area;
}

// Destroys the reply packet when it leaves scope. error() and code() read the packet, so they are
// only called after a successful exchange.
struct Reply {
  aPacket* packet = nullptr;
  ~Reply() { aPacket_Destroy(&packet); }
  bool error() const { return packet->data[1] & kErrorBit; }
  aErr code() const { return packet->dataSize > 2 ? static_cast<aErr>(packet->data[2]) : aErrUnknown; }
};

aErr exchange(Link::impl& impl, uint8_t module, const uint8_t* request, uint8_t length, Reply& reply) {
  // The area is taken from the request's own sub-code byte.
  Answer wanted{module, static_cast<uint8_t>(request[1] & kAreaMask)};
  return impl.Exchange(module, request, length, answer_filter, &wanted, kReplyMs, &reply.packet);
}

aErr finish(Link::impl& impl, uint8_t module, size_t count) {
  // The count goes high byte first: 300 is sent as 1, 44.
  const uint8_t request[4] = {kFactory, kEnd, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  Reply reply;
  const aErr err = exchange(impl, module, request, sizeof request, reply);
  if (err != aErrNone) return err;
  return reply.error() ? reply.code() : aErrNone;
}

}  // namespace

// Each request after the first drops kFirst. Data after the two header bytes is appended until an
// answer shorter than 28 bytes arrives.
aErr Link::getFactoryData(uint8_t module, uint8_t area, uint8_t* buffer, size_t size, size_t* count) {
  if (!count || (!buffer && size > 0) || area > kAreaMask) return aErrParam;
  *count = 0;
  aErr err = aErrNone;
  for (bool first = true;; first = false) {
    const uint8_t request[2] = {kFactory, static_cast<uint8_t>(area | (first ? kFirst : 0))};
    Reply reply;
    err = exchange(*impl_, module, request, sizeof request, reply);
    if (err != aErrNone) break;
    if (reply.error()) {
      err = reply.code();
      break;
    }
    // answer_filter guarantees at least two bytes, so this cannot go below zero.
    const size_t bytes = reply.packet->dataSize - 2u;
    if (*count + bytes > size) {
      err = aErrOverrun;
      break;
    }
    memcpy(buffer + *count, reply.packet->data + 2, bytes);
    *count += bytes;
    if (reply.packet->dataSize < kFullAnswer) break;
  }
  // The closing packet is sent even after an error, carrying the bytes received so far. The first
  // error takes precedence over the close result.
  const aErr closed = finish(*impl_, module, *count);
  return err != aErrNone ? err : closed;
}

// Example: 60 bytes go out in chunks of 26, 26 and 8. An empty write still sends one kFirst packet
// with no data.
aErr Link::setFactoryData(uint8_t module, uint8_t area, const uint8_t* data, size_t length) {
  if ((!data && length > 0) || area > kAreaMask) return aErrParam;
  aErr err = aErrNone;
  size_t done = 0;
  for (bool first = true; err == aErrNone && (first || done < length); first = false) {
    const size_t chunk = std::min(kWriteChunk, length - done);
    uint8_t request[aPACKET_MAX_DATA] = {kFactory, static_cast<uint8_t>(area | kWriteBit | (first ? kFirst : 0))};
    if (chunk) memcpy(request + 2, data + done, chunk);
    Reply reply;
    err = exchange(*impl_, module, request, static_cast<uint8_t>(2 + chunk), reply);
    if (err != aErrNone) break;
    if (reply.error()) err = reply.code();
    else if (reply.packet->dataSize != 2) err = aErrSize;
    done += chunk;
  }
  // The close carries the full requested length even when an earlier chunk failed.
  const aErr closed = finish(*impl_, module, length);
  return err != aErrNone ? err : closed;
}

}  // namespace Helmspire
}  // namespace Tolvenar
