// Packetizing transport: each link packet travels as one COBS-encoded frame
// of its wire bytes and their CRC-8, ended by a zero byte.
#include <cstring>
#include <new>

#include "aPacket.h"
#include "aStream.h"
#include "cobs.h"
#include "crc8.h"

namespace {

constexpr uint16_t kCobsTag = 0xC0B5;
// Address + length + 28 data bytes + CRC, and its largest encoding.
constexpr size_t kMaxFrame = aPACKET_MAX_DATA + 3;
constexpr size_t kMaxEncoded = kMaxFrame + 1;
// Encoded bytes one get may take before it returns.
constexpr size_t kGetBudget = 4 * (kMaxEncoded + 1);

struct CobsRef {
  uint16_t check;
  aStreamGetProc inner_get;
  aStreamPutProc inner_put;
  aStreamWriteProc inner_write;
  aStreamDeleteProc inner_delete;
  aStreamWaitProc inner_wait;
  void* inner;
  uint8_t frame[kMaxEncoded];
  size_t frame_count;
  bool frame_ready;
  size_t frame_length;  // decoded bytes handed out: address, length, data
  size_t read_position;
  aPacket* sending;
  uint8_t send_buffer[kMaxEncoded + 1];
};

CobsRef* as_cobs(void* reference) {
  CobsRef* cobs = static_cast<CobsRef*>(reference);
  return (cobs && cobs->check == kCobsTag) ? cobs : nullptr;
}

// Decodes the collected frame in place; true when it holds a whole packet
// whose CRC matches.
bool accept_frame(CobsRef* cobs) {
  const size_t decoded = cobs_decode_inplace(cobs->frame, cobs->frame_count);
  cobs->frame_count = 0;
  if (decoded <= 2 || decoded != static_cast<size_t>(cobs->frame[1]) + 3) return false;
  if (!crc8_check(cobs->frame, decoded - 1, cobs->frame[decoded - 1])) return false;
  cobs->frame_ready = true;
  cobs->frame_length = decoded - 1;
  cobs->read_position = 0;
  return true;
}

aErr hand_out(CobsRef* cobs, uint8_t* byte) {
  *byte = cobs->frame[cobs->read_position++];
  if (cobs->read_position == cobs->frame_length) cobs->frame_ready = false;
  return aErrNone;
}

// Collects encoded bytes for as long as the inner transport has them, so
// that "not ready" means the line is quiet, never "inside a frame" (a
// reader that resynchronises on silence would otherwise restart in the
// middle of every frame).
aErr cobs_get(uint8_t* byte, void* reference) {
  CobsRef* cobs = as_cobs(reference);
  if (!cobs) return aErrParam;
  if (cobs->frame_ready) return hand_out(cobs, byte);
  for (size_t taken = 0; taken < kGetBudget; ++taken) {
    uint8_t in;
    if (cobs->inner_get(&in, cobs->inner) != aErrNone) return aErrNotReady;
    if (in != 0) {
      // A frame longer than the largest packet is noise: the excess is
      // dropped and the CRC check refuses what is left.
      if (cobs->frame_count < kMaxEncoded) cobs->frame[cobs->frame_count++] = in;
      continue;
    }
    if (cobs->frame_count == 0) continue;
    if (!accept_frame(cobs)) return aErrPacket;
    return hand_out(cobs, byte);
  }
  return aErrNotReady;  // a long run without a delimiter: let the reader breathe
}

aErr send_packet(CobsRef* cobs) {
  size_t length = 0;
  aPacket_GetBytes(cobs->sending, cobs->send_buffer, sizeof cobs->send_buffer, &length);
  aPacket_Reset(cobs->sending);
  cobs->send_buffer[length] = crc8_create(cobs->send_buffer, length);
  const size_t encoded = cobs_encode_inplace(cobs->send_buffer, length + 1);
  cobs->send_buffer[encoded] = 0;
  return cobs->inner_write ? cobs->inner_write(cobs->send_buffer, encoded + 1, cobs->inner)
                           : aErrMode;
}

aErr cobs_write(const uint8_t* bytes, size_t length, void* reference) {
  CobsRef* cobs = as_cobs(reference);
  if (!cobs) return aErrParam;
  aErr result = aErrNone;
  for (size_t i = 0; i < length; ++i) {
    if (aPacket_AddByte(cobs->sending, bytes[i]) != aErrNone) {
      aPacket_Reset(cobs->sending);
      result = aErrPacket;
      continue;
    }
    if (aPacket_IsComplete(cobs->sending)) {
      const aErr sent = send_packet(cobs);
      if (sent != aErrNone) result = sent;
    }
  }
  return result;
}

aErr cobs_put(uint8_t byte, void* reference) {
  CobsRef* cobs = as_cobs(reference);
  if (!cobs) return aErrParam;
  return cobs->inner_put ? cobs->inner_put(byte, cobs->inner) : aErrMode;
}

aErr cobs_wait(void* reference, int ms) {
  CobsRef* cobs = as_cobs(reference);
  if (!cobs) return aErrParam;
  if (cobs->frame_ready) return aErrNone;
  return cobs->inner_wait ? cobs->inner_wait(cobs->inner, ms) : aErrTimeout;
}

aErr cobs_delete(void* reference) {
  CobsRef* cobs = as_cobs(reference);
  if (!cobs) return aErrParam;
  const aErr result = cobs->inner_delete ? cobs->inner_delete(cobs->inner) : aErrNone;
  aPacket_Destroy(&cobs->sending);
  cobs->check = 0;
  delete cobs;
  return result;
}

}  // namespace

aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc del, void* reference, aStream** stream,
                                aStreamWaitProc wait) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  if (!get) return aErrParam;
  CobsRef* cobs = new (std::nothrow) CobsRef{};
  if (!cobs) return aErrMemory;
  *cobs = CobsRef{kCobsTag, get, put, write, del, wait, reference, {}, 0, false, 0, 0,
                  aPacket_Create(), {}};
  aStream* made = cobs->sending ? aStream_Create(cobs_get, cobs_put, cobs_write, cobs_delete, cobs)
                                : nullptr;
  if (!made) {
    aPacket_Destroy(&cobs->sending);
    delete cobs;
    return aErrMemory;
  }
  aStream_SetWaitReadable(made, wait ? cobs_wait : nullptr);
  *stream = made;
  return aErrNone;
}
