// Store slots (command 4): byte blobs a module keeps, moved through an
// open handle in chunks.
#include <algorithm>
#include <cstring>

#include "LinkImpl.h"

namespace Tolvenar {
namespace Helmspire {

namespace {

// Moves byte blobs in and out of a module's store slots through command-4 request and answer
// exchanges. Each request goes through exchange, which describes the answer it expects in an
// Answer and lets Link::impl::Exchange wait for the first packet answer_filter accepts. A Reply
// owns that packet and destroys it on scope exit. Loading and unloading both open the slot for a
// handle and move the data in chunks through that handle. They then close the handle even when a
// chunk failed, and return the chunk's error ahead of the close result.
constexpr uint8_t kStore = 4;
// Sub-codes sit in the request's second byte; an answer repeats them, with kErrorBit set when the
// module reports a failure.
enum : uint8_t { kCapacity = 1, kSize = 2, kOpenRead = 3, kOpenWrite = 4, kRead = 6, kWrite = 7, kClose = 8 };
constexpr uint8_t kErrorBit = 0x80;
constexpr uint32_t kReplyMs = 1000;
constexpr uint32_t kOpenMs = 3000;
// Each write request is three header bytes plus at most 25 data bytes, so 60 bytes go out as
// chunks of 25, 25 and 10.
constexpr size_t kWriteChunk = 25;

// An answer of command 4 repeating the request's sub-code (with or without
// the error bit) and its next `length` bytes (store and slot, or handle).
struct Answer {
  uint8_t address;
  uint8_t code;
  uint8_t match[2];
  uint8_t length;
};

// The dataSize check runs before memcmp so the compared bytes exist. For a close of handle 7,
// wanted is {module, 8, {7, 0}, 1}, so both [4, 8, 7, ...] and the error answer [4, 0x88, 7, code]
// are taken.
bool answer_filter(const aPacket* packet, void* reference) {
  const Answer* a = static_cast<const Answer*>(reference);
  return packet->address == a->address && packet->dataSize >= 2u + a->length && packet->data[0] == kStore &&
         (packet->data[1] & ~kErrorBit) == a->code && memcmp(packet->data + 2, a->match, a->length) == 0;
}

// Owns the answer packet of one exchange.
struct Reply {
  aPacket* packet = nullptr;
  ~Reply() { aPacket_Destroy(&packet); }
  bool error() const { return packet->data[1] & kErrorBit; }
  // The error code an error answer carries at `offset`.
  aErr code(uint8_t offset) const {
    return packet->dataSize > offset ? static_cast<aErr>(packet->data[offset]) : aErrUnknown;
  }
};

}  // namespace

// Sends [4, code, a, b...] and takes the answer matching code and the
// first `matched` bytes after it.
static aErr exchange(Link::impl& impl, uint8_t module, const uint8_t* request, uint8_t length, uint8_t matched,
                     uint32_t ms, Reply& reply) {
  // The second match byte is read only when two bytes are matched; otherwise it stays 0 and
  // answer_filter never compares it. Every request built here has at least three bytes, so
  // request[2] exists.
  Answer wanted{module, request[1], {request[2], matched > 1 ? request[3] : uint8_t{0}}, matched};
  return impl.Exchange(module, request, length, answer_filter, &wanted, ms, &reply.packet);
}

// A good answer is [4, code, store, slot, high, low], holding a 16-bit big-endian value, so high
// 0x01 and low 0x2C give 300. An error answer carries its code at offset 4.
static aErr slot_value(Link::impl& impl, uint8_t module, uint8_t code, uint8_t store, uint8_t slot, size_t* value) {
  if (!value) return aErrParam;
  const uint8_t request[4] = {kStore, code, store, slot};
  Reply reply;
  const aErr err = exchange(impl, module, request, sizeof request, 2, kReplyMs, reply);
  if (err != aErrNone) return err;
  if (reply.error()) return reply.code(4);
  if (reply.packet->dataSize != 6) return aErrUnknown;
  *value = static_cast<size_t>(reply.packet->data[4]) << 8 | reply.packet->data[5];
  return aErrNone;
}

static aErr open_slot(Link::impl& impl, uint8_t module, uint8_t mode, uint8_t store, uint8_t slot,
                      uint8_t* handle) {
  const uint8_t request[4] = {kStore, mode, store, slot};
  Reply reply;
  const aErr err = exchange(impl, module, request, sizeof request, 2, kOpenMs, reply);
  if (err != aErrNone) return err;
  // Any error answer, or one too short to hold the handle, becomes aErrMedia rather than the
  // module's own code.
  if (reply.error() || reply.packet->dataSize < 5) return aErrMedia;
  *handle = reply.packet->data[4];
  return aErrNone;
}

static aErr close_slot(Link::impl& impl, uint8_t module, uint8_t handle) {
  const uint8_t request[3] = {kStore, kClose, handle};
  Reply reply;
  const aErr err = exchange(impl, module, request, sizeof request, 1, kReplyMs, reply);
  if (err != aErrNone) return err;
  if (reply.error()) return reply.code(3);
  return reply.packet->dataSize == 4 ? aErrNone : aErrIO;
}

static aErr write_chunk(Link::impl& impl, uint8_t module, uint8_t handle, const uint8_t* data, size_t length) {
  uint8_t request[aPACKET_MAX_DATA] = {kStore, kWrite, handle};
  memcpy(request + 3, data, length);
  uint8_t sum = 0;
  // The module echoes an 8-bit wrapping sum of the chunk at data[3]. For example, bytes 0xF0 and
  // 0x20 sum to 0x110, which is kept as 0x10. A different echo gives aErrIO.
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  Reply reply;
  const aErr err = exchange(impl, module, request, static_cast<uint8_t>(3 + length), 1, kReplyMs, reply);
  if (err != aErrNone) return err;
  if (reply.error()) return reply.code(3);
  return reply.packet->dataSize >= 4 && reply.packet->data[3] == sum ? aErrNone : aErrIO;
}

static aErr read_chunk(Link::impl& impl, uint8_t module, uint8_t handle, uint8_t* buffer, size_t wanted,
                       size_t* got) {
  const uint8_t request[3] = {kStore, kRead, handle};
  Reply reply;
  const aErr err = exchange(impl, module, request, sizeof request, 1, kReplyMs, reply);
  if (err != aErrNone) return err;
  if (reply.error()) return reply.code(3);
  if (reply.packet->dataSize < 4) return aErrUnknown;
  *got = std::min<size_t>(wanted, reply.packet->dataSize - 3u);
  memcpy(buffer, reply.packet->data + 3, *got);
  return aErrNone;
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
  return slot_value(*impl_, module, kCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
  return slot_value(*impl_, module, kSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
  if (!data && length > 0) return aErrParam;
  uint8_t handle = 0;
  aErr err = open_slot(*impl_, module, kOpenWrite, store, slot, &handle);
  if (err != aErrNone) return err;
  // A zero length writes nothing but still opens and closes the slot; the loop stops at the first
  // failing chunk.
  for (size_t done = 0; done < length && err == aErrNone; done += kWriteChunk)
    err = write_chunk(*impl_, module, handle, data + done, std::min(kWriteChunk, length - done));
  const aErr closed = close_slot(*impl_, module, handle);
  return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t size,
                           size_t* count) {
  if (!count || (!buffer && size > 0)) return aErrParam;
  *count = 0;
  size_t stored = 0;
  aErr err = storeSlotSize(module, store, slot, &stored);
  if (err != aErrNone) return err;
  uint8_t handle = 0;
  err = open_slot(*impl_, module, kOpenRead, store, slot, &handle);
  if (err != aErrNone) return err;
  // The size is asked first so reading stops at the stored bytes. With 100 stored and room for 64,
  // 64 bytes are read, the handle is closed and aErrOverrun is returned with *count at 64.
  const size_t wanted = std::min(size, stored);
  while (*count < wanted && err == aErrNone) {
    size_t got = 0;
    err = read_chunk(*impl_, module, handle, buffer + *count, wanted - *count, &got);
    if (err == aErrNone && got == 0) err = aErrUnknown;  // the module has no more to give
    *count += got;
  }
  const aErr closed = close_slot(*impl_, module, handle);
  if (err != aErrNone) return err;
  if (closed != aErrNone) return closed;
  return stored > size ? aErrOverrun : aErrNone;
}

}  // namespace Helmspire
}  // namespace Tolvenar
