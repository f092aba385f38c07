/*
 * Wraps a transport's function table and reference in a stream that adds a push-back ring, which
 * is always drained before the transport is asked. A read that comes up short hands its bytes back
 * to the ring with aStreamBufferChar, so a later call sees them again in order. Record reads hand
 * back everything they consumed in the same way. Writes use the block function for more than one
 * byte and fall back to per-byte put. The check tag, set at creation and cleared at destruction,
 * lets every entry point refuse a pointer that is not a live stream.
 */
#include "aStream.h"

#include <cstring>
#include <new>
#include <vector>

#include "aTime.h"

namespace {

constexpr uint16_t kStreamTag = 0x4321;
// This is both the ring's starting size and the amount each growth adds.
constexpr size_t kRingStep = 512;
// Without a way to wait, a reader that found nothing pauses this long.
constexpr int kPollPauseMs = 1;

}  // namespace

struct aStream {
  aStreamGetProc get;
  aStreamPutProc put;
  aStreamWriteProc write;
  aStreamDeleteProc del;
  aStreamWaitProc wait;
  void* reference;
  // Push-back ring; grows by a step, keeping order, when one place is left.
  std::vector<uint8_t> ring;
  // count is the number of bytes held. read_index is the next byte to hand out and write_index the
  // next free place; both wrap modulo ring.size().
  size_t count;
  size_t read_index;
  size_t write_index;
  uint16_t check;
};

namespace {

bool valid(const aStream* stream) { return stream && stream->check == kStreamTag; }

// Held bytes always come first. Only with the ring empty is the transport's get called, and a
// stream without get reports aErrMode.
aErr next_byte(aStream* stream, uint8_t* byte) {
  if (stream->count > 0) {
    *byte = stream->ring[stream->read_index];
    stream->read_index = (stream->read_index + 1) % stream->ring.size();
    --stream->count;
    return aErrNone;
  }
  if (!stream->get) return aErrMode;
  return stream->get(byte, stream->reference);
}

// Copies the held bytes, oldest first, to the start of a buffer kRingStep larger. For example,
// with size 512, count 511 and read_index 300, positions 300..511 then 0..298 land at 0..510,
// leaving read_index 0 and write_index 511.
void grow_ring(aStream* stream) {
  std::vector<uint8_t> larger(stream->ring.size() + kRingStep);
  for (size_t i = 0; i < stream->count; ++i)
    larger[i] = stream->ring[(stream->read_index + i) % stream->ring.size()];
  stream->ring = std::move(larger);
  stream->read_index = 0;
  stream->write_index = stream->count;
}

}  // namespace

aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                        aStreamDeleteProc del, void* reference) {
  // wait starts null and can only be set afterwards through aStream_SetWaitReadable.
  aStream* stream = new (std::nothrow) aStream{get, put, write, del, nullptr, reference, {}, 0, 0,
                                               0, kStreamTag};
  if (!stream) return nullptr;
  // resize can still throw even though the struct came from nothrow new; the exception is caught
  // so the function returns null instead.
  try {
    stream->ring.resize(kRingStep);
  } catch (const std::bad_alloc&) {
    delete stream;
    return nullptr;
  }
  return stream;
}

aErr aStream_Destroy(aStream** stream) {
  if (!stream || !valid(*stream)) return aErrParam;
  aStream* going = *stream;
  // The transport's delete result becomes the return value, but the stream is freed whatever it
  // reports.
  const aErr result = going->del ? going->del(going->reference) : aErrNone;
  going->check = 0;
  delete going;
  *stream = nullptr;
  return result;
}

aErr aStream_SetWaitReadable(aStream* stream, aStreamWaitProc wait) {
  if (!valid(stream)) return aErrParam;
  stream->wait = wait;
  return aErrNone;
}

aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
  if (!valid(stream)) return aErrParam;
  // The ring grows while one free place is still left, so count never reaches ring.size(). For
  // example, 511 bytes held in 512 places gives 512 >= 512, so the ring grows to 1024 before the
  // byte is stored.
  if (stream->count + 1 >= stream->ring.size()) grow_ring(stream);
  stream->ring[stream->write_index] = byte;
  stream->write_index = (stream->write_index + 1) % stream->ring.size();
  ++stream->count;
  return aErrNone;
}

aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t size) {
  if (!valid(stream) || (!buffer && size > 0)) return aErrParam;
  // A stream with no get function and nothing held back cannot be read.
  if (!stream->get && stream->count == 0) return aErrMode;
  size_t read = 0;
  aErr err = aErrNone;
  while (read < size && (err = next_byte(stream, &buffer[read])) == aErrNone) ++read;
  // Reads come from the ring until it is empty, so handing the bytes back
  // in order keeps the stream's order.
  if (err == aErrNotReady && read < size)
    for (size_t i = 0; i < read; ++i) aStreamBufferChar(stream, buffer[i]);
  // Only aErrNotReady hands bytes back. On any other error the bytes already read stay consumed.
  return err;
}

aErr aStream_Write(aStream* stream, const uint8_t* bytes, size_t length) {
  if (!valid(stream) || (!bytes && length > 0)) return aErrParam;
  // Blocks of two or more bytes go to write when it exists. A single byte goes to put, and to
  // write only when there is no put.
  if (stream->write && length > 1) return stream->write(bytes, length, stream->reference);
  if (!stream->put) return stream->write ? stream->write(bytes, length, stream->reference) : aErrMode;
  // Stops at the first failing put; the bytes before it have already been sent.
  for (size_t i = 0; i < length; ++i) {
    const aErr err = stream->put(bytes[i], stream->reference);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

aErr aStream_WaitReadable(aStream* stream, int ms) {
  if (!valid(stream)) return aErrParam;
  // Held-back bytes count as readable without asking the transport.
  if (stream->count > 0) return aErrNone;
  if (ms <= 0) return aErrTimeout;
  if (stream->wait) return stream->wait(stream->reference, ms);
  // Without a wait function the reader sleeps at most kPollPauseMs and always reports aErrTimeout,
  // leaving the caller to simply try reading.
  aTime_MSSleep(static_cast<uint32_t>(ms < kPollPauseMs ? ms : kPollPauseMs));
  return aErrTimeout;
}

// Stops once the whole terminator has matched or size bytes are stored; a terminatorLength of 0
// reads exactly size bytes. For example, with terminator "\r\n" and input "a\rb\r\n": the 'b'
// breaks the first match, so '\r' and 'b' are stored as data, and the record is "a\rb" with length
// 3.
aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t size,
                        const uint8_t* terminator, size_t terminatorLength) {
  if (!valid(stream) || !buffer || !length || (!terminator && terminatorLength > 0))
    return aErrParam;
  std::vector<uint8_t> consumed;
  size_t stored = 0, matched = 0;
  aErr err = aErrNone;
  while (stored < size && (terminatorLength == 0 || matched < terminatorLength)) {
    uint8_t byte;
    err = next_byte(stream, &byte);
    if (err != aErrNone) break;
    consumed.push_back(byte);
    if (matched < terminatorLength && byte == terminator[matched]) {
      ++matched;
      continue;
    }
    // A partial terminator that breaks off was data after all.
    for (size_t i = 0; i < matched && stored < size; ++i) buffer[stored++] = terminator[i];
    matched = 0;
    if (terminatorLength > 0 && byte == terminator[0]) {
      matched = 1;
      continue;
    }
    if (stored < size) buffer[stored++] = byte;
  }
  // Every consumed byte, including a partly matched terminator, is handed back, so the record is
  // read whole later; *length is left untouched.
  if (err == aErrNotReady) {
    for (uint8_t byte : consumed) aStreamBufferChar(stream, byte);
    return aErrNotReady;
  }
  *length = stored;
  // End of file after some bytes ends the record successfully. End of file with nothing read is
  // passed on as aErrEOF.
  if (err == aErrEOF && !consumed.empty()) return aErrNone;
  return err;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* bytes, size_t length,
                         const uint8_t* terminator, size_t terminatorLength) {
  const aErr err = aStream_Write(stream, bytes, length);
  return err != aErrNone ? err : aStream_Write(stream, terminator, terminatorLength);
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size) {
  if (!buffer || size == 0) return aErrParam;
  const uint8_t zero = 0;
  size_t length = 0;
  const aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length,
                                      size - 1, &zero, 1);
  // size - 1 leaves room for the terminating zero. On error the buffer is emptied rather than left
  // partly filled.
  buffer[err == aErrNone ? length : 0] = '\0';
  return err;
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
  if (!text) return aErrParam;
  const uint8_t zero = 0;
  return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text), &zero, 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator) {
  if (!buffer || size == 0 || !terminator) return aErrParam;
  size_t length = 0;
  const aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                      reinterpret_cast<const uint8_t*>(terminator),
                                      strlen(terminator));
  buffer[err == aErrNone ? length : 0] = '\0';
  return err;
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator) {
  if (!text || !terminator) return aErrParam;
  // strlen(terminator) + 1 also writes the terminator's own trailing zero byte.
  return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                             reinterpret_cast<const uint8_t*>(terminator), strlen(terminator) + 1);
}

// Copies byte by byte through next_byte, so held-back bytes go out first. aErrNotReady ends the
// copy and is returned as is.
aErr aStream_Flush(aStream* from, aStream* to) {
  if (!valid(from) || !valid(to)) return aErrParam;
  for (;;) {
    uint8_t byte;
    aErr err = next_byte(from, &byte);
    if (err == aErrEOF) return aErrNone;
    if (err != aErrNone) return err;
    err = aStream_Write(to, &byte, 1);
    if (err != aErrNone) return err;
  }
}
