// The two worker threads of a link and the framing resynchronisation.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "aDebug.h"
#include "aLinkInternal.h"
#include "aTime.h"

namespace {

constexpr int kIdleWaitMs = 100;
// After input, the next packet (the answer to the request it prompts)
// usually follows within microseconds: looking again for this long is
// cheaper than sleeping and being woken for it.
constexpr std::chrono::microseconds kBusyPollWindow{200};
// Synchronisation requests go out at most this often: a noisy line or a
// late module must not turn into a flood of requests.
constexpr uint32_t kSyncIntervalMs = 100;
constexpr uint32_t kErrorPauseMs = 100;
constexpr uint32_t kOutputAwaitMs = 100;
constexpr int kSyncRequests = 6;
constexpr size_t kPoolBuffer = 4096;
constexpr size_t kPoolLimit = 4066;

bool is_heartbeat(const aPacket* packet) { return packet->dataSize == 2 && packet->data[0] == 0; }

// "aLink 3 > [06] 3: 03 48 20" (sent) or "<" (received).
void debug_packet(const aLinkObject* link, char direction, const aPacket* packet) {
  if (!aDebug_Enabled(aDEBUG_PACKETS)) return;
  char hex[3 * aPACKET_MAX_DATA + 1] = "";
  for (uint8_t i = 0; i < packet->dataSize && i < aPACKET_MAX_DATA; ++i)
    snprintf(hex + 3 * i, sizeof hex - 3 * i, " %02X", packet->data[i]);
  aDebug_Print(aDEBUG_PACKETS, "aLink %u %c [%02X] %u:%s\n", static_cast<unsigned>(link->id), direction,
               packet->address, packet->dataSize, hex);
}

// Hands a complete packet to the user filter, answers heartbeats, or queues
// it for readers.
void handle_packet(aLinkObject* link) {
  aPacket* packet = link->packet;
  link_log_packet(link, aPACKETLOG_RECEIVED, packet);
  debug_packet(link, '<', packet);
  aMutex_Lock(link->user_filter_mutex);
  const bool consumed = link->user_filter && link->user_filter(packet, link->user_filter_reference);
  aMutex_Unlock(link->user_filter_mutex);
  if (!consumed) {
    if (is_heartbeat(packet)) {
      const uint8_t answer[2] = {0, static_cast<uint8_t>(packet->data[1] + 2)};
      link_queue(link, packet->address, 2, answer);
    } else if (aPacketFifo_Put(link->input_fifo, packet) != aErrNone) {
      link->status = aLINK_QUEUE_ERROR;
    }
  }
  aPacket_Reset(packet);
}

// One byte of the module's answer to the synchronisation: the pattern
// A 0 A 0 (A even, non-zero) puts the link back in step.
void sync_step(aLinkObject* link, uint8_t byte) {
  switch (link->sync_state) {
    case SYNC_FIRST:
      if (byte != 0 && (byte & 1) == 0) {
        link->sync_address = byte;
        link->sync_state = SYNC_SECOND;
      } else {
        link_start_sync(link);
      }
      break;
    case SYNC_SECOND:
      link->sync_state = byte == 0 ? SYNC_THIRD : SYNC_START;
      break;
    case SYNC_THIRD:
      link->sync_state = byte == link->sync_address ? SYNC_FOURTH : SYNC_START;
      break;
    case SYNC_FOURTH:
      if (byte == 0) {
        link->sync_state = SYNC_CLEARED;
        link->status = aLINK_RUNNING;
        aDebug_Print(aDEBUG_ENGINE, "aLink %u: in step with module %02X\n", static_cast<unsigned>(link->id),
                     link->sync_address);
      } else {
        link->sync_state = SYNC_START;
      }
      break;
    case SYNC_START:
    case SYNC_CLEARED:
      link_start_sync(link);
      break;
  }
}

void take_byte(aLinkObject* link, uint8_t byte) {
  if (link->status == aLINK_SYNCHRONISING) {
    sync_step(link, byte);
    return;
  }
  const aErr err = aPacket_AddByte(link->packet, byte);
  if (err != aErrNone || (link->packet->address & 1) != 0) {
    link_start_sync(link);
    return;
  }
  if (aPacket_IsComplete(link->packet)) handle_packet(link);
}

size_t wire_bytes(const aPacket* packet, uint8_t* buffer, size_t room) {
  size_t length = 0;
  return aPacket_GetBytes(packet, buffer, room, &length) == aErrNone ? length : 0;
}

aErr note_write(aLinkObject* link, aErr err) {
  if (err != aErrNone) aDebug_Print(aDEBUG_ENGINE, "aLink %u: write failed (%d)\n", static_cast<unsigned>(link->id), err);
  return err;
}

// The worker's writes: a failure drops the packet and is counted, since no
// caller is there to hear of it.
void count_failure(aLinkObject* link, aErr err) {
  if (err != aErrNone) link->write_failures.fetch_add(1);
}

aErr write_packet(aLinkObject* link, const aPacket* packet) {
  uint8_t wire[aPACKET_MAX_DATA + 2];
  const size_t length = wire_bytes(packet, wire, sizeof wire);
  const aErr err = note_write(link, aStream_Write(link->stream, wire, length));
  link_log_packet(link, aPACKETLOG_SENT, packet);
  debug_packet(link, '>', packet);
  return err;
}

// Selects the oldest queued packet only, and only when it still fits.
struct PoolRoom {
  size_t used;
  bool asked;
};

bool oldest_if_it_fits(const aPacket* packet, void* reference) {
  PoolRoom* room = static_cast<PoolRoom*>(reference);
  if (room->asked) return false;
  room->asked = true;
  return room->used + packet->dataSize + 2u <= kPoolLimit;
}

// Writes the awaited packet and what else is already queued, in order, in
// one stream write of at most 4066 bytes.
void write_pooled(aLinkObject* link, aPacket* first) {
  uint8_t buffer[kPoolBuffer];
  size_t used = wire_bytes(first, buffer, sizeof buffer);
  link_log_packet(link, aPACKETLOG_SENT, first);
  debug_packet(link, '>', first);
  for (;;) {
    PoolRoom room{used, false};
    aPacket* next = aPacketFifo_GetFirst(link->output_fifo, oldest_if_it_fits, &room);
    if (!next) break;
    used += wire_bytes(next, buffer + used, sizeof buffer - used);
    debug_packet(link, '>', next);
    aPacket_Destroy(&next);
  }
  count_failure(link, note_write(link, aStream_Write(link->stream, buffer, used)));
}

// Everything queued, in order. The packets leave the FIFO only under the
// write lock, so a caller writing directly cannot overtake one of them.
void write_queued(aLinkObject* link) {
  std::lock_guard<std::mutex> lock(link->write_mutex);
  for (aPacket* packet = aPacketFifo_Get(link->output_fifo); packet; packet = aPacketFifo_Get(link->output_fifo)) {
    if (link->pooled)
      write_pooled(link, packet);
    else
      count_failure(link, write_packet(link, packet));
    aPacket_Destroy(&packet);
  }
}

bool queue_sync_requests(aLinkObject* link) {
  bool queued = true;
  for (int i = 0; i < kSyncRequests; ++i)
    queued = link_queue(link, aPACKET_ADDRESS_SYNC, 0, nullptr) == aErrNone && queued;
  link->sync_sent_ms = aTime_GetMSTicks();
  return queued;
}

// The module has been silent for a whole idle period (a transport whose
// read blocks has already waited that long) while the link is out of step.
bool resync_due(aLinkObject* link, uint32_t quiet_since) {
  const int status = link->status;
  if (status != aLINK_SYNCHRONISING && status != aLINK_IO_ERROR) return false;
  const uint32_t now = aTime_GetMSTicks();
  return now - quiet_since >= kIdleWaitMs && now - link->sync_sent_ms >= kSyncIntervalMs;
}


}  // namespace

aErr link_send(aLinkObject* link, const aPacket* packet) {
  if (!packet || packet->check != aPACKET_CHECK) return aErrParam;
  // Handing a request to the output worker costs a thread wake-up on every
  // round trip. Pooled packets still go through the worker, which joins
  // what queues up meanwhile into one write.
  if (link->pooled) return aPacketFifo_Put(link->output_fifo, packet);
  // Queued rather than waited for while another write goes on: a caller
  // must never stall behind the worker (it drains the queue before it lets
  // the lock go).
  std::unique_lock<std::mutex> lock(link->write_mutex, std::try_to_lock);
  const bool direct = lock.owns_lock() && link->running && link->output_started && link->stream &&
                      aPacketFifo_GetLength(link->output_fifo) == 0;
  if (!direct) return aPacketFifo_Put(link->output_fifo, packet);
  return write_packet(link, packet);
}

aErr link_send_all(aLinkObject* link, const std::vector<const aPacket*>& packets) {
  if (packets.size() == 1) return link_send(link, packets.front());
  std::unique_lock<std::mutex> lock(link->write_mutex, std::try_to_lock);
  const bool direct = lock.owns_lock() && link->running && link->output_started && link->stream &&
                      aPacketFifo_GetLength(link->output_fifo) == 0;
  if (!direct) {
    for (const aPacket* packet : packets) {
      const aErr err = aPacketFifo_Put(link->output_fifo, packet);
      if (err != aErrNone) return err;
    }
    return aErrNone;
  }
  uint8_t buffer[kPoolBuffer];
  size_t used = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    used += wire_bytes(packets[i], buffer + used, sizeof buffer - used);
    link_log_packet(link, aPACKETLOG_SENT, packets[i]);
    debug_packet(link, '>', packets[i]);
    const bool full = i + 1 == packets.size() || used + packets[i + 1]->dataSize + 2u > kPoolLimit;
    if (!full) continue;
    const aErr err = note_write(link, aStream_Write(link->stream, buffer, used));
    if (err != aErrNone) return err;
    used = 0;
  }
  return aErrNone;
}

aErr link_queue(aLinkObject* link, uint8_t address, uint8_t length, const uint8_t* data) {
  static const uint8_t kNoData = 0;
  aPacket* packet = aPacket_CreateWithData(address, length, data ? data : &kNoData);
  if (!packet) return aErrMemory;
  const aErr err = aPacketFifo_Put(link->output_fifo, packet);
  aPacket_Destroy(&packet);
  return err;
}

void link_start_sync(aLinkObject* link) {
  aDebug_Print(aDEBUG_ENGINE, "aLink %u: synchronising\n", static_cast<unsigned>(link->id));
  link->status = aLINK_SYNCHRONISING;
  link->sync_state = SYNC_START;
  aPacket_Reset(link->packet);
  // Requests sent a moment ago are still being answered: wait for those.
  const bool recent = aTime_GetMSTicks() - link->sync_sent_ms < kSyncIntervalMs;
  if (recent || queue_sync_requests(link)) link->sync_state = SYNC_FIRST;
}

void link_request_sync(aLinkObject* link) {
  link->sync_rearm = true;
  link->status = aLINK_SYNCHRONISING;
  queue_sync_requests(link);
}

void link_log_packet(aLinkObject* link, uint8_t type, const aPacket* packet) {
  // The flag first: it is set only after the log exists.
  if (!link->log_enabled || !link->log) return;
  uint8_t wire[aPACKET_MAX_DATA + 2];
  const size_t length = wire_bytes(packet, wire, sizeof wire);
  aMutex_Lock(link->log_mutex);
  aPacketLog_Put(link->log, type, static_cast<uint8_t>(length), wire);
  aMutex_Unlock(link->log_mutex);
}

void* link_input_worker(void* argument) {
  aLinkObject* link = static_cast<aLinkObject*>(argument);
  link->sync_state = SYNC_CLEARED;
  link->status = aLINK_RUNNING;
  link->input_started = true;
  uint32_t quiet_since = aTime_GetMSTicks();  // last sign of input
  auto last_input = std::chrono::steady_clock::now();
  // On a single core nothing can produce input while this thread looks.
  static const bool busy_polling = std::thread::hardware_concurrency() > 1;
  while (link->running) {
    uint8_t byte;
    const aErr err = aStream_Read(link->stream, &byte, 1);
    if (link->sync_rearm.exchange(false)) {
      aPacket_Reset(link->packet);
      link->sync_state = SYNC_FIRST;
      quiet_since = aTime_GetMSTicks();
    }
    if (err == aErrNotReady) {
      if (resync_due(link, quiet_since)) {
        link_start_sync(link);
        quiet_since = aTime_GetMSTicks();
      } else if (busy_polling && std::chrono::steady_clock::now() - last_input < kBusyPollWindow) {
        std::this_thread::yield();
      } else if (aStream_WaitReadable(link->stream, kIdleWaitMs) == aErrNone) {
        quiet_since = aTime_GetMSTicks();
      }
      continue;
    }
    if (err != aErrNone) {
      if (link->status != aLINK_IO_ERROR)
        aDebug_Print(aDEBUG_ENGINE, "aLink %u: stream error (%d)\n", static_cast<unsigned>(link->id), err);
      link->status = aLINK_IO_ERROR;
      aTime_MSSleep(kErrorPauseMs);
      continue;
    }
    quiet_since = aTime_GetMSTicks();
    last_input = std::chrono::steady_clock::now();
    take_byte(link, byte);
  }
  return nullptr;
}

void* link_output_worker(void* argument) {
  aLinkObject* link = static_cast<aLinkObject*>(argument);
  link->output_started = true;
  while (link->running)
    if (aPacketFifo_AwaitAny(link->output_fifo, kOutputAwaitMs)) write_queued(link);
  // What is still queued goes out, the final force-route-off among it.
  write_queued(link);
  return nullptr;
}
