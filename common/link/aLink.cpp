/*
 * Keeps a process-wide registry of links keyed by `aLinkRef` and drives each link's life. An entry
 * is added, its `aLinkObject` is initialised with a stream, its input and output workers are
 * started, and a USB link is also synchronised. Device links are shared by type and serial number
 * through a use count: a second create of the same module returns the same id. `Destroy` tears
 * down only when the count runs out, taking an attached server and the parent link with it.
 * `Reset` rebuilds the transport from the identifiers kept in the entry, and the other calls look
 * the link up by id.
 */
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "aDebug.h"
#include "aLinkInternal.h"
#include "aServer.h"
#include "aStreamClient.h"
#include "aTime.h"

namespace {

// The log size used at enable when none was set.
constexpr int32_t kDefaultLogSize = 65536;
// Caps the log size at 64 MiB.
constexpr int32_t kMaxLogSize = 64 << 20;
// 200 polls of 10 ms: a 2-second wait for start and for synchronisation.
constexpr int kStartPolls = 200;
constexpr uint32_t kPollMs = 10;
// 20 tries 100 ms apart give a reset about 2 s to reopen its transport.
constexpr int kResetTries = 20;
constexpr uint32_t kResetPauseMs = 100;
// How long the module-address and model queries wait for their reply.
constexpr uint32_t kReplyMs = 1000;
constexpr uint32_t kSyncSettleMs = 100;
constexpr uint32_t kSyncIdleMs = 1000;  // "long ago" for the last synchronisation

// The registry keeps each entry's transport as a link type; a link over a
// stream the caller made has none of its own.
constexpr linkType kCallerStream = INVALID;

struct RegistryEntry {
  aLinkRef id;
  aLinkRef parent;
  aServer* server;  // a network server serving this device link, when attached
  // The create arguments. [0] is the device serial, or the address for network types. TCP/IP keeps
  // its address in [1] and port in [2]; network types keep their port in [1].
  uint32_t identifier[3];
  linkType type;
  // Starts at 0 and is raised once the link is initialised. `Destroy` tears down when its
  // decrement leaves it at 0 or below.
  int16_t use_count;
  aLinkObject* link;
  // Being destroyed: no longer shared by a new create.
  bool ending;
  // A network client's certificates (empty: plain), for a reset.
  std::string server_certificate;
  std::string client_certificate;
};

// The process-wide registry, newest entry first.
struct Registry {
  aMutex* mutex = aMutex_Create("aLink_Managed");
  std::list<RegistryEntry> entries;
  // Ids start at 1, so 0 can mean failure or no link.
  aLinkRef next_id = 1;
};

// A function-local static, built on first use; C++ makes that initialisation thread-safe.
Registry& registry() {
  static Registry instance;
  return instance;
}

class RegistryLock {
 public:
  RegistryLock() { aMutex_Lock(registry().mutex); }
  ~RegistryLock() { aMutex_Unlock(registry().mutex); }
};

// Callers hold the registry lock.
RegistryEntry* find_entry(aLinkRef id) {
  for (RegistryEntry& entry : registry().entries)
    if (entry.id == id) return &entry;
  return nullptr;
}

// Entries being destroyed are passed over, so a create during a destroy makes a fresh entry.
RegistryEntry* find_device(linkType type, uint32_t serial) {
  for (RegistryEntry& entry : registry().entries)
    if (entry.type == type && entry.identifier[0] == serial && !entry.ending) return &entry;
  return nullptr;
}


// `aLink_Init` sets the tag and `Destroy` clears it, so links never initialised or already torn
// down fail this test.
bool valid(const aLinkObject* link) { return link && link->check == kLinkTag; }

// Frees whichever resources exist. `aLink_Init` calls it first, so a re-init drops the previous
// ones.
void release_resources(aLinkObject* link) {
  if (link->input_fifo) aPacketFifo_Destroy(&link->input_fifo);
  if (link->output_fifo) aPacketFifo_Destroy(&link->output_fifo);
  if (link->packet) aPacket_Destroy(&link->packet);
  if (link->log) aPacketLog_Destroy(&link->log);
  if (link->log_mutex) aMutex_Destroy(&link->log_mutex);
  if (link->user_filter_mutex) aMutex_Destroy(&link->user_filter_mutex);
  if (link->stream) aStream_Destroy(&link->stream);
}

bool drain_all(const aPacket*, void*) { return true; }
// Empty packets are the synchronisation answers drained by `aLink_Sync`.
bool is_empty_packet(const aPacket* packet, void*) { return packet->dataSize == 0; }

// The mutex keeps the filter and its reference changing together; removing the filter clears the
// reference too.
void set_user_filter(aLinkObject* link, aPacketFilter filter, void* reference) {
  aMutex_Lock(link->user_filter_mutex);
  link->user_filter = filter;
  link->user_filter_reference = filter ? reference : nullptr;
  aMutex_Unlock(link->user_filter_mutex);
}

// Sends force-route off, then stops and joins both workers.
aErr stop_link(aLinkObject* link) {
  const int status = link->status;
  // Does nothing for a link already stopped, stopping or not running.
  if (status == aLINK_STOPPED || status == aLINK_STOPPING || !link->running) return aErrNone;
  link->status = aLINK_STOPPING;
  const uint8_t off = 0;
  // Queued while `running` is still true.
  link_queue(link, aPACKET_ADDRESS_FORCE_ROUTE, 1, &off);
  link->running = false;
  aErr result = aErrNone;
  // Both threads are destroyed even if the first fails; either failure gives `aErrUnknown`.
  if (link->input_thread && aThread_Destroy(&link->input_thread) != aErrNone) result = aErrUnknown;
  if (link->output_thread && aThread_Destroy(&link->output_thread) != aErrNone) result = aErrUnknown;
  aPacket_Reset(link->packet);
  link->status = aLINK_STOPPED;
  return result;
}

// The position in the rate table: for example, 115200 gives 6. Any other rate gives -1, and
// `aLink_CreateSerial` then refuses.
int baud_index(uint32_t baud) {
  static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (int i = 0; i < 8; ++i)
    if (kRates[i] == baud) return i;
  return -1;
}

// Shares an existing entry of the same device, or makes a new one and opens
// its stream with `open`; 0 on any failure.
template <typename Open>
aLinkRef create_device(linkType type, uint32_t serial, uint32_t b, uint32_t c, Open open, bool sync) {
  {
    RegistryLock lock;
    if (RegistryEntry* existing = find_device(type, serial)) {
      // A device already served by a network server is not shared: the create fails.
      if (existing->server) return 0;
      ++existing->use_count;
      return existing->id;
    }
  }
  aLinkRef id = link_add_entry(type, serial, b, c);
  if (!id) return 0;
  aStream* stream = nullptr;
  // `use_count` is still 0 here, so `Destroy`'s decrement reaches -1 and the new entry is torn
  // down.
  if (open(&stream) != aErrNone || aLink_Init(id, stream) != id) {
    if (stream) aStream_Destroy(&stream);
    aLink_Destroy(&id);
    return 0;
  }
  {
    RegistryLock lock;
    ++find_entry(id)->use_count;
  }
  // Only USB creates ask for the synchronisation.
  if (aLink_Start(id) != aErrNone || (sync && aLink_Sync(id) != aErrNone)) {
    aDebug_Print(aDEBUG_ENGINE, "aLink %u: type %d module %08X did not start\n", id, type, serial);
    aLink_Destroy(&id);
    return 0;
  }
  aDebug_Print(aDEBUG_ENGINE, "aLink %u: type %d module %08X running\n", id, type, serial);
  return id;
}

// Rebuilds a transport from the entry. Caller-stream and serial entries give `aErrUnimplemented`.
aErr recreate_stream(const RegistryEntry& entry, aStream** stream) {
  switch (entry.type) {
    case USB:
      return aStream_CreateUSB(entry.identifier[0], stream);
    case TCPIP:
      return aStream_CreateSocket(entry.identifier[1], static_cast<uint16_t>(entry.identifier[2]),
                                  stream);
    case NETWORK:
    case NETWORK_USB:
    case NETWORK_TCPIP:
    case NETWORK_SERIAL:
      if (entry.server_certificate.empty())
        return aStream_CreateClient(entry.identifier[0], static_cast<uint16_t>(entry.identifier[1]), stream);
      return aStream_CreateClientSecured(entry.identifier[0], static_cast<uint16_t>(entry.identifier[1]),
                                         entry.server_certificate.c_str(), entry.client_certificate.c_str(), stream);
    default:
      return aErrUnimplemented;  // only links that can be found again
  }
}

// Stops the link and opens its transport again, up to `tries` times; the
// link then starts over, with or without a stream.
aErr reopen(aLinkRef id, int tries) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link)) return aErrParam;
  RegistryEntry entry{};
  {
    RegistryLock lock;
    const RegistryEntry* found = find_entry(id);
    if (!found) return aErrParam;
    // The entry is copied so its transport data can be used outside the lock.
    entry = *found;
  }
  // The workers are stopped before the FIFOs and stream they use are destroyed.
  aLink_Stop(id);
  aPacketFifo_Destroy(&link->input_fifo);
  aPacketFifo_Destroy(&link->output_fifo);
  {
    std::lock_guard<std::mutex> lock(link->write_mutex);  // a caller may be writing to it
    if (link->stream) aStream_Destroy(&link->stream);
  }
  aStream* stream = nullptr;
  for (int attempt = 0; attempt < tries; ++attempt) {
    const aErr err = recreate_stream(entry, &stream);
    // `aErrUnimplemented` ends the retries, since no try can succeed; the stream stays null.
    if (err == aErrNone || err == aErrUnimplemented) break;
    if (attempt + 1 < tries) aTime_MSSleep(kResetPauseMs);
  }
  aDebug_Print(aDEBUG_ENGINE, "aLink %u: reset, %s stream\n", id, stream ? "new" : "no");
  // Even with no stream the link is re-initialised, with status `aLINK_INVALID`. `Start` then
  // returns `aErrConnection`.
  aLink_Init(id, stream);
  return aLink_Start(id);
}

}  // namespace

// New entries go to the front with use count 0, no server or parent, and not ending. The call
// returns 0 if the link object cannot be allocated.
aLinkRef link_add_entry(linkType type, uint32_t a, uint32_t b, uint32_t c) {
  aLinkObject* link = new (std::nothrow) aLinkObject{};
  if (!link) return 0;
  RegistryLock lock;
  const aLinkRef id = registry().next_id++;
  registry().entries.push_front({id, 0, nullptr, {a, b, c}, type, 0, link, false, {}, {}});
  return id;
}

// Refused for an unknown id or an entry being destroyed.
bool link_count_use(aLinkRef id) {
  RegistryLock lock;
  RegistryEntry* entry = find_entry(id);
  if (!entry || entry->ending) return false;
  ++entry->use_count;
  return true;
}

bool link_device_info(aLinkRef id, linkType* type, uint32_t* serial) {
  RegistryLock lock;
  const RegistryEntry* entry = find_entry(id);
  if (!entry) return false;
  *type = entry->type;
  *serial = entry->identifier[0];
  return true;
}

// At most one server per device: this fails when one is already attached.
bool link_attach_server(aLinkRef device, aServer* server) {
  RegistryLock lock;
  RegistryEntry* entry = find_entry(device);
  if (!entry || entry->server) return false;
  entry->server = server;
  return true;
}

// Gives the attached server, or null, and leaves the entry without one.
aServer* link_detach_server(aLinkRef device) {
  RegistryLock lock;
  RegistryEntry* entry = find_entry(device);
  if (!entry) return nullptr;
  aServer* server = entry->server;
  entry->server = nullptr;
  return server;
}

bool link_set_client_certificates(aLinkRef client, const std::string& server, const std::string& own) {
  RegistryLock lock;
  RegistryEntry* entry = find_entry(client);
  if (!entry) return false;
  entry->server_certificate = server;
  entry->client_certificate = own;
  return true;
}

aErr link_reopen(aLinkRef id) { return reopen(id, 1); }

// The parent loses one use when this client is destroyed.
bool link_set_parent(aLinkRef client, aLinkRef parent) {
  RegistryLock lock;
  RegistryEntry* entry = find_entry(client);
  if (!entry) return false;
  entry->parent = parent;
  return true;
}

// The pointer is read under the lock but used after it is released. `aLink_Destroy` deletes the
// object, so it must not be used past the link's end.
aLinkObject* link_lookup(aLinkRef id) {
  RegistryLock lock;
  RegistryEntry* entry = find_entry(id);
  return entry ? entry->link : nullptr;
}

// Resets every field of the object for a new run. The status is `aLINK_INVALID` without a stream,
// and the id comes back only if every allocation succeeded.
aLinkRef aLink_Init(aLinkRef id, aStream* stream) {
  aLinkObject* link = link_lookup(id);
  if (!link) return 0;
  release_resources(link);
  link->check = kLinkTag;
  link->id = id;
  link->running = false;
  link->status = stream ? aLINK_STOPPED : aLINK_INVALID;
  link->input_fifo = aPacketFifo_Create();
  link->output_fifo = aPacketFifo_Create();
  link->packet = aPacket_Create();
  link->input_thread = link->output_thread = nullptr;
  link->input_started = link->output_started = false;
  link->stream = stream;
  link->sync_state = SYNC_CLEARED;
  link->sync_rearm = false;
  // Set `kSyncIdleMs` before now. The unsigned tick arithmetic stays correct across wrap-around.
  link->sync_sent_ms = aTime_GetMSTicks() - kSyncIdleMs;
  link->log_enabled = false;
  link->log_size = 0;
  link->user_filter = nullptr;
  link->user_filter_reference = nullptr;
  char name[64];
  snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
  link->user_filter_mutex = aMutex_Create(name);
  link->pooled = false;
  link->write_failures = 0;
  return (link->packet && link->input_fifo && link->output_fifo && link->user_filter_mutex) ? id : 0;
}

// A link over a caller-made stream: type `INVALID`, identifiers zero. It is never shared by a
// device create, and a reset cannot rebuild its stream.
aLinkRef aLink_Create(aStream* stream) {
  aLinkRef id = link_add_entry(kCallerStream, 0, 0, 0);
  if (!id) return 0;
  if (aLink_Init(id, stream) != id) {
    aLink_Destroy(&id);
    return 0;
  }
  {
    RegistryLock lock;
    ++find_entry(id)->use_count;
  }
  if (aLink_Start(id) != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return id;
}

aLinkRef aLink_CreateUSB(uint32_t serialNumber) {
  return create_device(
      USB, serialNumber, 0, 0,
      [&](aStream** stream) { return aStream_CreateUSB(serialNumber, stream); }, true);
}

aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
  return create_device(
      TCPIP, serialNumber, address, port,
      [&](aStream** stream) { return aStream_CreateSocket(address, port, stream); }, false);
}

// An unlisted rate or a null path fails before anything is registered.
aLinkRef aLink_CreateSerial(uint32_t serialNumber, const char* path, uint32_t baudRate) {
  const int index = baud_index(baudRate);
  if (index < 0 || !path) return 0;
  return create_device(
      SERIAL, serialNumber, 0, 0,
      [&](aStream** stream) {
        return aStream_CreateSerial_Packetized(path, index, 0, 0, 0, stream);
      },
      false);
}

aErr aLink_Destroy(aLinkRef* id) {
  if (!id) return aErrParam;
  // The caller's id is zeroed at once, whatever the outcome.
  const aLinkRef target = *id;
  *id = 0;
  RegistryEntry taken{};
  {
    RegistryLock lock;
    RegistryEntry* entry = find_entry(target);
    if (!entry || entry->ending) return aErrParam;
    // Other users remain, so only this use is dropped.
    if (--entry->use_count > 0) return aErrNone;
    // Marked so `find_device` and `link_count_use` ignore it while the teardown runs outside the
    // lock.
    entry->ending = true;
    taken = *entry;
  }
  aLinkObject* link = taken.link;
  aDebug_Print(aDEBUG_ENGINE, "aLink %u: destroyed\n", target);
  // The server goes while its entry still names the link: it takes its
  // filter off the link (a filter left on would run on the freed server),
  // and its actors use the link's FIFOs until they end.
  if (taken.server) aServer_Destroy(&taken.server);
  {
    RegistryLock lock;
    // From here `link_lookup` on this id gives null.
    registry().entries.remove_if([&](const RegistryEntry& e) { return e.id == target; });
  }
  if (valid(link)) {
    set_user_filter(link, nullptr, nullptr);
    stop_link(link);
    release_resources(link);
    link->check = 0;
  }
  delete link;
  // The parent is released after the child, one use at a time, recursively.
  if (taken.parent) aLink_Destroy(&taken.parent);
  return aErrNone;
}

aErr aLink_Start(aLinkRef id) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link)) return aErrParam;
  if (!link->stream) return aErrConnection;
  if (!link->running) {
    link->running = true;
    link->status = aLINK_STARTING;
    link->input_started = link->output_started = false;
    link->input_thread = aThread_Create(link_input_worker, link);
    // The output worker is created only when the input worker exists.
    link->output_thread = link->input_thread ? aThread_Create(link_output_worker, link) : nullptr;
    if (!link->output_thread) {
      link->running = false;
      if (link->input_thread) aThread_Destroy(&link->input_thread);
      link->status = aLINK_STOPPED;
      return aErrResource;
    }
    bool ready = false;
    // Waits up to 2 s for both workers to report started and the status to reach `aLINK_RUNNING`.
    // On time-out it returns `aErrIndexRange` and the workers keep running.
    for (int i = 0; i < kStartPolls && !ready; ++i) {
      aTime_MSSleep(kPollMs);
      ready = link->input_started && link->output_started && link->status == aLINK_RUNNING;
    }
    if (!ready) return aErrIndexRange;
  }
  // Force-route on is queued on every call, including for a link already running.
  return aLink_ForceRoute(id, true);
}

aErr aLink_Stop(aLinkRef id) {
  aLinkObject* link = link_lookup(id);
  return valid(link) ? stop_link(link) : aErrParam;
}

aErr aLink_Sync(aLinkRef id) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link)) return aErrParam;
  // The requests go out now rather than after the worker's next idle read,
  // which over USB is a whole second away.
  link_request_sync(link);
  aErr result = aErrNotReady;
  // Succeeds once the status is `aLINK_RUNNING` within 2 s, else gives `aErrNotReady`. The
  // draining below happens in both cases.
  for (int i = 0; i < kStartPolls && result != aErrNone; ++i) {
    aTime_MSSleep(kPollMs);
    if (link->status == aLINK_RUNNING) result = aErrNone;
  }
  // Everything still queued for output is discarded.
  aPacketFifo_DrainPackets(link->output_fifo, drain_all, nullptr);
  aTime_MSSleep(kSyncSettleMs);
  // Only the answers to the synchronisation go: a loader greets its host as
  // soon as its link comes up, and that greeting must reach its reader.
  aPacketFifo_DrainPackets(link->input_fifo, is_empty_packet, nullptr);
  return result;
}

aErr aLink_Reset(aLinkRef id) { return reopen(id, kResetTries); }

aErr aLink_ForceRoute(aLinkRef id, bool on) {
  aLinkObject* link = link_lookup(id);
  // Gives `aErrNotFound` where the other calls give `aErrParam`.
  if (!valid(link)) return aErrNotFound;
  const uint8_t value = on ? 1 : 0;
  return link_queue(link, aPACKET_ADDRESS_FORCE_ROUTE, 1, &value);
}

int aLink_GetStatus(aLinkRef id) {
  aLinkObject* link = link_lookup(id);
  return valid(link) ? link->status.load() : aLINK_INVALID;
}

aErr aLink_PutPacket(aLinkRef id, const aPacket* packet) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link)) return aErrParam;
  return link_send(link, packet);
}

aPacket* aLink_GetPacket(aLinkRef id) { return aLink_GetFirst(id, nullptr, nullptr); }

aPacket* aLink_AwaitPacket(aLinkRef id, uint32_t ms) {
  aLinkObject* link = link_lookup(id);
  return valid(link) ? aPacketFifo_Await(link->input_fifo, ms) : nullptr;
}

aPacket* aLink_GetFirst(aLinkRef id, aPacketFilter filter, void* reference) {
  aLinkObject* link = link_lookup(id);
  return valid(link) ? aPacketFifo_GetFirst(link->input_fifo, filter, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(aLinkRef id, aPacketFilter filter, void* reference, uint32_t ms) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link)) return nullptr;
  const uint32_t start = aTime_GetMSTicks();
  aPacket* found = nullptr;
  for (;;) {
    // Returns, with whatever was found, as soon as the link stops or leaves `aLINK_RUNNING`.
    if (!link->running || link->status != aLINK_RUNNING) return found;
    // The time left is rechecked after each await. For example, with `ms` 500 and 200 elapsed, the
    // next await waits 300 ms.
    const uint32_t elapsed = aTime_GetMSTicks() - start;
    if (found || elapsed >= ms) return found;
    found = aPacketFifo_AwaitFirst(link->input_fifo, filter, reference, ms - elapsed);
  }
}

uint32_t aLink_DrainPackets(aLinkRef id, aPacketFilter filter, void* reference) {
  aLinkObject* link = link_lookup(id);
  return valid(link) ? aPacketFifo_DrainPackets(link->input_fifo, filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkRef id, aPacketFilter filter, void* reference) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link)) return aErrParam;
  set_user_filter(link, filter, reference);
  return aErrNone;
}

aErr aLink_GetWriteFailures(aLinkRef id, uint32_t* count) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link) || !count) return aErrParam;
  *count = link->write_failures;
  return aErrNone;
}

aErr aLink_EnablePooledPackets(aLinkRef id, bool on) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link)) return aErrParam;
  link->pooled = on;
  return aErrNone;
}

aErr aLink_PacketDebug_SetLogSize(aLinkRef id, int32_t bytes) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link)) return aErrParam;
  // The size is fixed once the log exists. A negative size becomes 0, which means the default at
  // enable.
  if (link->log) return aErrBusy;
  if (bytes > kMaxLogSize) return aErrParam;
  link->log_size = bytes < 0 ? 0 : bytes;
  return aErrNone;
}

aErr aLink_PacketDebug_Enable(aLinkRef id) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link)) return aErrParam;
  // The log and its mutex are made on the first enable only; later enables just set the flag.
  if (!link->log) {
    char name[64];
    snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
    link->log_mutex = aMutex_Create(name);
    link->log = aPacketLog_Create(
        static_cast<uint32_t>(link->log_size > 0 ? link->log_size : kDefaultLogSize));
    if (!link->log || !link->log_mutex) {
      if (link->log) aPacketLog_Destroy(&link->log);
      if (link->log_mutex) aMutex_Destroy(&link->log_mutex);
      return aErrResource;
    }
  }
  link->log_enabled = true;
  return aErrNone;
}

aErr aLink_PacketDebug_Disable(aLinkRef id) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link)) return aErrParam;
  // Disable keeps the log, so it can still be read.
  if (!link->log) return aErrNotReady;
  link->log_enabled = false;
  return aErrNone;
}

aErr aLink_PacketDebug_Read(aLinkRef id, uint8_t* type, uint32_t* length, uint8_t* buffer) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link)) return aErrParam;
  if (!link->log) return aErrNotReady;
  aMutex_Lock(link->log_mutex);
  const aErr err = aPacketLog_Get(link->log, type, length, buffer);
  aMutex_Unlock(link->log_mutex);
  return err;
}

aErr aLink_PacketDebug_Write(aLinkRef id, uint8_t type, uint8_t length, const uint8_t* bytes) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link)) return aErrParam;
  if (!link->log) return aErrNotReady;
  aMutex_Lock(link->log_mutex);
  const aErr err = aPacketLog_Put(link->log, type, length, bytes);
  aMutex_Unlock(link->log_mutex);
  return err;
}

aErr _aLink_GetModuleAddress(aLinkRef id, uint8_t* address) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link) || !address) return aErrParam;
  // An empty packet to the sync address. The next input packet, whatever it is, is taken as the
  // reply; it must be empty with a nonzero address.
  const aErr queued = link_queue(link, aPACKET_ADDRESS_SYNC, 0, nullptr);
  if (queued != aErrNone) return queued;
  aPacket* reply = aLink_AwaitPacket(id, kReplyMs);
  if (!reply) return aErrTimeout;
  const bool ok = reply->dataSize == 0 && reply->address != 0;
  if (ok) *address = reply->address;
  aPacket_Destroy(&reply);
  return ok ? aErrNone : aErrIO;
}

aErr _aLink_GetModel(aLinkRef id, uint8_t address, uint8_t* model) {
  aLinkObject* link = link_lookup(id);
  if (!valid(link) || !model) return aErrParam;
  const uint8_t request[3] = {3, 0x48, 0x20};  // system entity, get option 8, index 0
  const aErr queued = link_queue(link, address, sizeof request, request);
  if (queued != aErrNone) return queued;
  aPacket* reply = aLink_AwaitPacket(id, kReplyMs);
  if (!reply) return aErrTimeout;
  // The reply must have 4 bytes, come from the queried address and start with 3; byte 3 is the
  // model.
  const bool ok = reply->dataSize == 4 && reply->address == address && reply->data[0] == 3;
  if (ok) *model = reply->data[3];
  aPacket_Destroy(&reply);
  return ok ? aErrNone : aErrIO;
}
