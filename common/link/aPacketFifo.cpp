/*
 * Keeps process-wide packet queues keyed by ids from Create, each a mutex-guarded deque of copied
 * packets stamped with rising sequence numbers. Every call first looks the id up in the dictionary
 * under its mutex and keeps a shared_ptr, so a queue that Destroy removes meanwhile stays alive
 * for that caller. Put appends and wakes waiters; the Get and Await variants hand out a copy of
 * the first entry a filter accepts, a null filter accepting any. Destroy empties the queue and
 * marks it inactive, which ends every wait.
 */
#include "aPacketFifo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace {

struct Entry {
  // 64-bit internally so that the "shown once" window never wraps.
  uint64_t sequence;
  aPacket packet;
};

struct Fifo {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Entry> entries;
  uint64_t next_sequence = 0;
  uint64_t window_start = 0;  // oldest held, or the next when empty
  bool active = true;

  // Called after every change to the deque so that AwaitFirst can start from the oldest sequence
  // still held.
  void UpdateWindow() { window_start = entries.empty() ? next_sequence : entries.front().sequence; }

  // Copies the packet before erasing, because erase destroys the entry; the caller must hold the
  // mutex and receives whatever aPacket_Copy returns.
  aPacket* Take(std::deque<Entry>::iterator at) {
    aPacket* copy = aPacket_Copy(&at->packet);
    entries.erase(at);
    UpdateWindow();
    return copy;
  }
};

struct Dictionary {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<Fifo>> fifos;
};

Dictionary& dictionary() {
  static Dictionary instance;
  return instance;
}

std::atomic<uint64_t> next_id{1};

std::shared_ptr<Fifo> find(uint64_t id) {
  Dictionary& d = dictionary();
  std::lock_guard<std::mutex> lock(d.mutex);
  const auto found = d.fifos.find(id);
  return found == d.fifos.end() ? nullptr : found->second;
}

bool accepts(aPacketFilter filter, void* reference, const aPacket* packet) {
  return !filter || filter(packet, reference);
}

std::chrono::steady_clock::time_point deadline_after(uint32_t ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

uint64_t aPacketFifo_Create() {
  auto fifo = std::make_shared<Fifo>();
  // The counter starts at 1 and is atomic, so ids are taken without the dictionary lock; the queue
  // is built before that lock is taken.
  const uint64_t id = next_id++;
  Dictionary& d = dictionary();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.fifos.emplace(id, std::move(fifo));
  return id;
}

aErr aPacketFifo_Destroy(uint64_t* id) {
  if (!id) return aErrParam;
  std::shared_ptr<Fifo> fifo;
  {
    Dictionary& d = dictionary();
    std::lock_guard<std::mutex> lock(d.mutex);
    const auto found = d.fifos.find(*id);
    if (found == d.fifos.end()) return aErrNotFound;
    // Removing the entry first makes later lookups fail, so no new caller reaches the queue while
    // it is shut down.
    fifo = std::move(found->second);
    d.fifos.erase(found);
  }
  {
    std::lock_guard<std::mutex> lock(fifo->mutex);
    fifo->entries.clear();
    fifo->active = false;
  }
  // Each waiter re-checks its predicate, sees active false and returns nothing.
  fifo->changed.notify_all();
  *id = 0;
  return aErrNone;
}

aErr aPacketFifo_Put(uint64_t id, const aPacket* packet) {
  if (!packet || packet->check != aPACKET_CHECK) return aErrParam;
  const std::shared_ptr<Fifo> fifo = find(id);
  if (!fifo) return aErrParam;
  {
    std::lock_guard<std::mutex> lock(fifo->mutex);
    fifo->entries.push_back({fifo->next_sequence++, *packet});
    // With a maximum of 1000, the push that makes 1001 entries discards all of them, the new
    // packet included, and returns before notifying.
    if (fifo->entries.size() > aPACKETFIFO_MAX_LENGTH) {
      // Nobody is reading: drop the backlog rather than grow without bound.
      fifo->entries.clear();
      fifo->UpdateWindow();
      return aErrNone;
    }
    fifo->UpdateWindow();
  }
  fifo->changed.notify_all();
  return aErrNone;
}

aPacket* aPacketFifo_Get(uint64_t id) { return aPacketFifo_GetFirst(id, nullptr, nullptr); }

aPacket* aPacketFifo_Await(uint64_t id, uint32_t ms) {
  return aPacketFifo_AwaitFirst(id, nullptr, nullptr, ms);
}

aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFilter filter, void* reference) {
  const std::shared_ptr<Fifo> fifo = find(id);
  if (!fifo) return nullptr;
  std::lock_guard<std::mutex> lock(fifo->mutex);
  for (auto it = fifo->entries.begin(); it != fifo->entries.end(); ++it)
    if (accepts(filter, reference, &it->packet)) return fifo->Take(it);
  return nullptr;
}

aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFilter filter, void* reference, uint32_t ms) {
  const std::shared_ptr<Fifo> fifo = find(id);
  if (!fifo) return nullptr;
  std::unique_lock<std::mutex> lock(fifo->mutex);
  // Everything from the window start on is still to be examined.
  uint64_t examined_up_to = fifo->window_start;
  // The accepted packet is remembered by its sequence number: arrivals
  // during the wait invalidate deque iterators.
  std::optional<uint64_t> found;
  // Runs with the mutex held, first before blocking and then after each wake. examined_up_to moves
  // past every entry shown, so the filter never sees a rejected packet twice. An inactive queue
  // ends the wait at once.
  auto look = [&] {
    if (!fifo->active) return true;
    for (const Entry& entry : fifo->entries) {
      if (entry.sequence < examined_up_to) continue;
      examined_up_to = entry.sequence + 1;
      if (accepts(filter, reference, &entry.packet)) {
        found = entry.sequence;
        return true;
      }
    }
    return false;
  };
  // wait_until evaluates the predicate before blocking, so ms 0 gives one non-blocking look; on
  // timeout it is evaluated once more.
  fifo->changed.wait_until(lock, deadline_after(ms), look);
  if (!fifo->active || !found) return nullptr;
  // The lock has been held since the predicate accepted, so the entry with that sequence number is
  // still here.
  for (auto it = fifo->entries.begin(); it != fifo->entries.end(); ++it)
    if (it->sequence == *found) return fifo->Take(it);
  return nullptr;
}

bool aPacketFifo_AwaitAny(uint64_t id, uint32_t ms) {
  const std::shared_ptr<Fifo> fifo = find(id);
  if (!fifo) return false;
  std::unique_lock<std::mutex> lock(fifo->mutex);
  fifo->changed.wait_until(lock, deadline_after(ms), [&] { return !fifo->active || !fifo->entries.empty(); });
  return fifo->active && !fifo->entries.empty();
}

uint32_t aPacketFifo_DrainPackets(uint64_t id, aPacketFilter filter, void* reference) {
  const std::shared_ptr<Fifo> fifo = find(id);
  if (!fifo) return 0;
  std::lock_guard<std::mutex> lock(fifo->mutex);
  uint32_t removed = 0;
  // A null filter accepts every packet, so this empties the queue; no waiter is notified because
  // removal satisfies no wait.
  for (auto it = fifo->entries.begin(); it != fifo->entries.end();) {
    if (accepts(filter, reference, &it->packet)) {
      it = fifo->entries.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  fifo->UpdateWindow();
  return removed;
}

uint32_t aPacketFifo_GetLength(uint64_t id) {
  const std::shared_ptr<Fifo> fifo = find(id);
  if (!fifo) return 0;
  std::lock_guard<std::mutex> lock(fifo->mutex);
  return static_cast<uint32_t>(fifo->entries.size());
}
