/*
 * Stores variable-length records in a ring of bytes, each a type byte, a length byte and the
 * payload, wrapping at the buffer's end. head marks where the next record goes and tail the oldest
 * record; Put advances head and evicts from tail, Get reads one record and advances tail.
 */
#include "aPacketLog.h"

#include <atomic>
#include <new>
#include <vector>

struct aPacketLog {
  std::vector<uint8_t> buffer;
  // Written under the owner's mutex and read by the logger thread.
  std::atomic<uint32_t> head{0};
  std::atomic<uint32_t> tail{0};
};

namespace {

uint32_t used(const aPacketLog* log) {
  const uint32_t size = static_cast<uint32_t>(log->buffer.size());
  // Adding size before subtracting keeps the unsigned result right across the wrap: size 10, head
  // 2, tail 7 gives (2 + 10 − 7) % 10 = 5 bytes in use.
  return (log->head.load() + size - log->tail.load()) % size;
}

uint8_t at(const aPacketLog* log, uint32_t position) {
  return log->buffer[position % log->buffer.size()];
}

}  // namespace

aPacketLog* aPacketLog_Create(uint32_t size) {
  if (size < 3) return nullptr;
  aPacketLog* log = new (std::nothrow) aPacketLog;
  if (!log) return nullptr;
  try {
    log->buffer.resize(size);
  } catch (const std::bad_alloc&) {
    delete log;
    return nullptr;
  }
  return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t type, uint8_t length, const uint8_t* bytes) {
  if (!log || (!bytes && length > 0)) return aErrParam;
  const uint32_t size = static_cast<uint32_t>(log->buffer.size());
  const uint32_t needed = length + 2u;
  if (needed >= size) return aErrOverrun;
  // Drops whole oldest records, stepping tail by each one's length byte plus 2, until free space
  // exceeds needed; at least one byte stays free, so head equal to tail always means empty.
  while (size - used(log) <= needed)
    log->tail.store((log->tail.load() + at(log, log->tail.load() + 1) + 2u) % size);
  uint32_t head = log->head.load();
  log->buffer[head] = type;
  log->buffer[(head + 1) % size] = length;
  for (uint32_t i = 0; i < length; ++i) log->buffer[(head + 2 + i) % size] = bytes[i];
  log->head.store((head + needed) % size);
  return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* type, uint32_t* length, uint8_t* buffer) {
  if (!log || !type || !length) return aErrParam;
  const uint32_t tail = log->tail.load();
  if (tail == log->head.load()) return aErrNotFound;
  const uint32_t record = at(log, tail + 1);
  if (*length < record || (!buffer && record > 0)) {
    *length = record;
    return aErrOverrun;
  }
  *type = at(log, tail);
  for (uint32_t i = 0; i < record; ++i) buffer[i] = at(log, tail + 2 + i);
  *length = record;
  log->tail.store((tail + record + 2) % static_cast<uint32_t>(log->buffer.size()));
  return aErrNone;
}

aErr aPacketLog_Destroy(aPacketLog** log) {
  if (!log || !*log) return aErrParam;
  delete *log;
  *log = nullptr;
  return aErrNone;
}
