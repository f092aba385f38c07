#pragma once

// The private side of Link, shared by the files that implement its parts
// (connection, store slots, factory data, streams, packet log).
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Link.h"
#include "LocklessQueue_SPSC.h"
#include "aLogger.h"

namespace Tolvenar {
namespace Helmspire {

// One subscribed stream key with the last sample seen for it.
struct StreamEntry {
  uint64_t key = 0;
  bool fresh = false;
  aStreamCallback callback = nullptr;
  void* reference = nullptr;
  uint32_t value = 0;
};

// A callback to run on the asynchronous thread, with its own packet copy.
struct asyncPacket {
  aStreamCallback callback = nullptr;
  void* reference = nullptr;
  aPacket* packet = nullptr;
};

struct Link::impl {
  static constexpr uint16_t kAsyncSlots = 500;

  aLinkRef link = 0;
  aLogger* logger = nullptr;
  aNetConfig config;
  std::map<uint64_t, StreamEntry> streams;
  std::thread async;
  LocklessQueue_SPSC<asyncPacket, kAsyncSlots> queue;
  std::promise<void> stopAsync;
  std::mutex streamsMutex;
  std::string name;
  std::optional<linkSpec> spec;

  aErr WaitForLink();
  aErr CreateEngineLink();

  // Sends [data...] to `address` and waits `ms` for the first packet the
  // filter takes; the caller destroys it.
  aErr Exchange(uint8_t address, const uint8_t* data, uint8_t length, aPacketFilter filter, void* reference,
                uint32_t ms, aPacket** reply);

  // Streams: the engine's user filter is installed while entries exist, and
  // the asynchronous thread runs with it.
  void UpdateStreamFilter();
  void StopStreams();
  static bool StreamFilter(const aPacket* packet, void* reference);
  void RunCallbacks(std::future<void> stop);
};

}  // namespace Helmspire
}  // namespace Tolvenar
