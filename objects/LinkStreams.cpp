// Streams: values a module sends on its own once a host subscribes. The
// engine's input worker hands every stream packet to StreamFilter, which
// caches the sample and queues the subscribers' callbacks for the link's
// asynchronous thread.
#include <chrono>
#include <vector>

#include "LinkImpl.h"
#include "aTime.h"

namespace Tolvenar {
namespace Helmspire {

namespace {

// Keeps a link's stream subscriptions and the latest value of each stream in impl::streams, keyed
// by a 40-bit key packing module, command, option, index and sub-index. registerStreamCallback
// changes entries under streamsMutex and then calls UpdateStreamFilter. That call starts the
// asynchronous thread and installs StreamFilter while entries exist, or tears both down through
// StopStreams once the map is empty. StreamFilter matches each stream packet against exact and
// wildcard keys, caches the sample and pushes packet copies onto the queue. While the thread runs,
// RunCallbacks pops those copies, runs their callbacks and destroys them. getStreamValue,
// getStreamStatus and filterActiveStreamKeys read the same map under the same mutex.
constexpr uint8_t kStreamEntity = 93;
constexpr uint8_t kEnableOption = 1;
constexpr uint8_t kDisableOption = 2;
// 0xFF in any element of a pattern matches every value of that element; registerStreamCallback
// always stores the sub-index as 0xFF.
constexpr uint8_t kWildcard = 0xFF;
constexpr auto kAsyncPause = std::chrono::milliseconds(1);

// Element positions in a key: module, command, option, index, sub-index.
constexpr int kShift[5] = {24, 16, 8, 0, 32};

uint64_t with_element(uint64_t key, int element, uint8_t value) {
  const uint64_t mask = uint64_t{0xFF} << kShift[element];
  return (key & ~mask) | (uint64_t{value} << kShift[element]);
}

// The fifteen wildcard forms of a key, in mask order: bit 0 index,
// bit 1 option, bit 2 command, bit 3 sub-index.
uint64_t wildcard_key(uint64_t key, int mask) {
  // Maps each mask bit to a position in kShift: bit 0 to index, bit 1 to option, bit 2 to command
  // and bit 3 to sub-index. The module element is never wildcarded. Mask 5 turns both index and
  // command into 0xFF.
  constexpr int kElementOfBit[4] = {3, 2, 1, 4};
  for (int bit = 0; bit < 4; ++bit)
    if (mask & (1 << bit)) key = with_element(key, kElementOfBit[bit], kWildcard);
  return key;
}

bool matches(uint64_t pattern, uint64_t key) {
  for (int element = 0; element < 5; ++element) {
    const uint8_t wanted = Link::getStreamKeyElement(pattern, static_cast<uint8_t>(element));
    if (wanted != kWildcard && wanted != Link::getStreamKeyElement(key, static_cast<uint8_t>(element)))
      return false;
  }
  return true;
}

// Because registerStreamCallback passes a key with a wildcard sub-index, disabling also erases the
// per-sub-index entries StreamFilter created under it.
void remove_matching(std::map<uint64_t, StreamEntry>& streams, uint64_t pattern) {
  std::erase_if(streams, [pattern](const auto& entry) { return matches(pattern, entry.first); });
}

// A sample's value: one, two or four big-endian bytes.
uint32_t sample_value(const uint8_t* bytes, int width) {
  if (width == 1) return bytes[0];
  return width == 2 ? aUEI_RetrieveShort(bytes) : aUEI_RetrieveInt(bytes);
}

}  // namespace

// The sub-index sits above the module, at bits 32 to 39, so the low 32 bits hold module, command,
// option and index. For example, module 2, command 3, option 1, index 0 and sub-index 0xFF give
// 0xFF02030100.
uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) {
  return uint64_t{subindex} << 32 | uint64_t{module} << 24 | uint64_t{command} << 16 | uint64_t{option} << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t element) {
  return element < 5 ? static_cast<uint8_t>(key >> kShift[element]) : 0;
}

// The layout is [command, option, specifier, type, optional sub-index, 8-byte timestamp, value,
// 0]. Types 5 to 7 carry the sub-index byte, and the low two bits of the type give widths 1, 2 or
// otherwise 4. For type 6, the packet must then be 4+1+8+2+1 = 16 bytes.
aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
  if (!aUEI_isStreamPacket(packet)) return aErrPacket;
  const uint8_t* d = packet->data;
  if (d[packet->dataSize - 1] != 0) return aErrSize;  // a bytes value, not a sample
  const uint8_t type = d[3];
  const bool indexed = type >= 5 && type <= 7;
  const int width = (type & 3) == 1 ? 1 : (type & 3) == 2 ? 2 : 4;
  if (type == 0 || type == 4 || type > 7 || packet->dataSize != 4 + (indexed ? 1 : 0) + 8 + width + 1)
    return aErrPacket;
  const uint8_t* at = d + 4;
  const uint8_t sub = indexed ? *at++ : 0;
  uint64_t stamp = 0;
  for (int i = 0; i < 8; ++i) stamp = stamp << 8 | at[i];
  if (timestamp) *timestamp = stamp;
  if (value) *value = sample_value(at + 8, width);
  if (subindex) *subindex = sub;
  return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  if (high) *high = static_cast<uint32_t>(timestamp >> 32);
  if (low) *low = static_cast<uint32_t>(timestamp);
}

// Each subscription holding a wildcard form of the key gets its own callback job. When any
// wildcard matched but no exact entry exists yet, one is created without a callback, so the sample
// is cached for getStreamValue. Example: a subscription 0xFF02030100 and a packet from sub-index 0
// give key 0x0002030100; mask 8 finds the subscription, and an exact entry is added. The sub-index
// is 0 when the packet is not a parsed indexed sample.
bool Link::impl::StreamFilter(const aPacket* packet, void* reference) {
  if (!aUEI_isStreamPacket(packet)) return false;
  impl* self = static_cast<impl*>(reference);
  uint64_t timestamp = 0;
  uint32_t value = 0;
  uint8_t subindex = 0;
  const bool sample = getStreamSample(packet, &timestamp, &value, &subindex) == aErrNone;
  const uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1],
                                       packet->data[2] & ueiSPECIFIER_INDEX_MASK, subindex);
  // Each job owns its copy of the packet, which is destroyed by RunCallbacks or right here when
  // the ring is full. The ring holds kAsyncSlots - 1 jobs.
  auto queue = [self, packet](const StreamEntry& entry) {
    if (!entry.callback) return;
    asyncPacket job{entry.callback, entry.reference, aPacket_CreateWithData(packet->address, packet->dataSize,
                                                                             packet->data)};
    if (job.packet && !self->queue.push(job)) aPacket_Destroy(&job.packet);  // full: dropped
  };
  std::lock_guard<std::mutex> lock(self->streamsMutex);
  bool wildcard_matched = false;
  for (int mask = 1; mask <= 15; ++mask) {
    const uint64_t other = wildcard_key(key, mask);
    const auto found = self->streams.find(other);
    // A form equal to the key itself means the key already held 0xFF in those elements, so it is
    // left to the exact lookup below rather than queued twice.
    if (other == key || found == self->streams.end()) continue;
    wildcard_matched = true;
    queue(found->second);
  }
  auto exact = self->streams.find(key);
  if (exact == self->streams.end() && wildcard_matched) exact = self->streams.emplace(key, StreamEntry{key}).first;
  if (exact != self->streams.end()) {
    if (sample) {
      exact->second.value = value;
      exact->second.fresh = true;
    }
    queue(exact->second);
  }
  return true;  // stream packets never reach the input queue
}

// Polls the stop future without blocking and sleeps 1 ms whenever the ring is empty. Callbacks run
// on this thread without streamsMutex held.
void Link::impl::RunCallbacks(std::future<void> stop) {
  while (stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::optional<asyncPacket> job = queue.pop();
    if (!job) {
      std::this_thread::sleep_for(kAsyncPause);
      continue;
    }
    job->callback(job->packet, job->reference);
    aPacket_Destroy(&job->packet);
  }
}

// Emptiness is read under the lock, but the thread is started or stopped outside it, because
// StopStreams takes streamsMutex itself. Each start needs a new promise, since a promise's value
// can be set only once.
void Link::impl::UpdateStreamFilter() {
  bool any;
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    any = !streams.empty();
  }
  if (any && !async.joinable()) {
    stopAsync = std::promise<void>();
    async = std::thread(&impl::RunCallbacks, this, stopAsync.get_future());
    if (link) aLink_InstallUserPacketFilter(link, StreamFilter, this);
  } else if (!any && async.joinable()) {
    StopStreams();
  }
}

void Link::impl::StopStreams() {
  // Only a link that subscribed owns the engine link's filter (a shared
  // engine link may carry another Link's).
  if (async.joinable()) {
    // The filter is removed before the thread is stopped, so StreamFilter pushes no more jobs; the
    // ring is then drained of copies the thread never ran.
    if (link) aLink_InstallUserPacketFilter(link, nullptr, nullptr);
    stopAsync.set_value();
    async.join();
  }
  // Whatever the thread left behind is the producer's no longer.
  while (std::optional<asyncPacket> job = queue.pop()) aPacket_Destroy(&job->packet);
  std::lock_guard<std::mutex> lock(streamsMutex);
  streams.clear();
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  aStreamCallback callback, void* reference) {
  // The module address must be even and not the wildcard.
  if (module == kWildcard || (module & 1) != 0) return aErrParam;
  if (!isConnected()) return aErrConnection;
  const uint64_t key = createStreamKey(module, command, option, index, kWildcard);
  {
    std::lock_guard<std::mutex> lock(impl_->streamsMutex);
    if (enable) {
      // Enabling a key that is already present replaces its callback and reference. The entry
      // exists before the request is sent, so samples that follow at once find it.
      StreamEntry& entry = impl_->streams[key];
      entry.key = key;
      entry.callback = callback;
      entry.reference = reference;
    } else {
      remove_matching(impl_->streams, key);
    }
  }
  impl_->UpdateStreamFilter();

  uei request{};
  request.module = module;
  request.command = kStreamEntity;
  request.option = static_cast<uint8_t>((enable ? kEnableOption : kDisableOption) | ueiOPTION_SET);
  request.specifier = ueiSPECIFIER_FROM_HOST;
  request.type = ueiTypeInt;
  // Only the low 32 bits go out: module, command, option and index, without the sub-index.
  request.value.intVal = static_cast<uint32_t>(key);
  aErr err = sendUEI(request);
  if (err == aErrNone) {
    uei reply{};
    err = receiveUEI(module, kStreamEntity, static_cast<uint8_t>(request.option | ueiOPTION_GET), 0, &reply);
  }
  // A failed enable removes the entries again, but a failed disable leaves them removed.
  if (err != aErrNone && enable) {
    {
      std::lock_guard<std::mutex> lock(impl_->streamsMutex);
      remove_matching(impl_->streams, key);
    }
    impl_->UpdateStreamFilter();
  }
  return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
  // A null callback makes entries that only cache values; StreamFilter queues nothing for them.
  return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
  if (!state) return aErrParam;
  uei request{};
  request.module = module;
  request.command = kStreamEntity;
  request.option = kEnableOption | ueiOPTION_GET;
  request.specifier = ueiSPECIFIER_FROM_HOST;
  request.type = ueiTypeVoid;
  aErr err = sendUEI(request);
  if (err != aErrNone) return err;
  uei reply{};
  err = receiveUEI(module, kStreamEntity, kEnableOption, 0, &reply);
  if (err == aErrNone) *state = reply.value.byteVal;
  return err;
}

// The lookup is exact, so subindex 0xFF reaches the subscription entry itself. The value is
// written even when stale, and reading clears fresh, so a second read before a new sample returns
// aErrStreamStale.
aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
  if (!value) return aErrParam;
  std::lock_guard<std::mutex> lock(impl_->streamsMutex);
  const auto found = impl_->streams.find(createStreamKey(module, command, option, index, subindex));
  if (found == impl_->streams.end()) return aErrNotFound;
  *value = found->second.value;
  if (!found->second.fresh) return aErrStreamStale;
  found->second.fresh = false;
  return aErrNone;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* found) {
  if (!found || (!entries && capacity > 0)) return aErrParam;
  const uint64_t pattern = createStreamKey(module, command, option, index, subindex);
  std::lock_guard<std::mutex> lock(impl_->streamsMutex);
  *found = 0;
  for (const auto& [key, entry] : impl_->streams) {
    if (!matches(pattern, key)) continue;
    // All matches are counted, but only capacity are written: with capacity 2 and three matches,
    // two entries are filled, *found is 3 and aErrOverrun is returned.
    if (*found < capacity) entries[*found] = {key, entry.value};
    ++*found;
  }
  return *found > capacity ? aErrOverrun : aErrNone;
}

size_t Link::filterActiveStreamKeys(uint64_t pattern, uint64_t* keys, size_t capacity) {
  std::lock_guard<std::mutex> lock(impl_->streamsMutex);
  size_t count = 0;
  for (const auto& entry : impl_->streams)
    if (matches(pattern, entry.first) && count < capacity && keys) keys[count++] = entry.first;
  return count;
}

}  // namespace Helmspire
}  // namespace Tolvenar
