#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "aError.h"
#include "aLink.h"
#include "aLinkSpec.h"
#include "aUEI.h"

namespace Tolvenar {
namespace Helmspire {

// Network-server configuration of a link.
struct aNetConfig {
  uint8_t enabled = 1;      // open modules through a local link server (shared by processes)
  uint8_t fallback = 1;     // retry discovery with the other family of link types
  uint8_t localOnly = 1;    // passed to the server
  uint16_t assignedPort = 0;
  uint32_t networkInterface = 0x0100007F;  // 127.0.0.1, network byte order
};

// Called on the link's asynchronous thread with a copy of each stream
// packet of a subscription; the packet lives for the call.
typedef uint8_t (*aStreamCallback)(const aPacket* packet, void* reference);

// A subscribed stream key and the last sample seen for it.
struct StreamStatusEntry {
  uint64_t key;
  uint32_t value;
};

// One engine link to a module, found from a linkSpec. Every operation
// returns an aErr; nothing throws.
class Link {
 public:
  explicit Link(const char* name = "Link");
  Link(const linkSpec& spec, const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  aErr setLinkSpecifier(const linkSpec& spec);
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr getConfig(aNetConfig* config) const;
  aErr setConfig(const aNetConfig& config);
  const char* getName() const;

  aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
  aErr connect();
  // Shares `other`'s engine link, reaching this link's own module through it.
  aErr connectThroughLinkModule(Link& other);
  bool isConnected() const;
  int getStatus() const;
  aErr disconnect();
  aErr reset();
  aLinkRef linkRef() const;

  aErr getModuleAddress(uint8_t* address);
  aErr sendUEI(const uei& request);
  aErr sendUEI(const uei& request, uint8_t subindex);
  // The first matching reply within 1000 ms (4000 ms for a bytes transfer
  // above 1000 bytes); `filter` defaults to the UEI reply filter.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply,
                  aPacketFilter filter = nullptr);
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
  aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
  // The first packet from `address` within `ms` (1000 by default) whose
  // first `*length` data bytes equal `match`; `*length` becomes its data
  // size.
  aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer,
                     uint32_t ms = 1000);
  // Drops queued packets from `address` whose data starts with `match`.
  aErr dropMatchingPackets(uint8_t address, const uint8_t* match, uint8_t length);
  aErr enablePooledPackets(bool on);

  // Store slots of a module (command 4).
  aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
  // Reads the slot into `buffer`; a slot larger than `size` fills it and
  // gives aErrOverrun.
  aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t size,
                       size_t* count);
  aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
  aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);

  // Factory data areas (command 94, areas 0-15).
  aErr getFactoryData(uint8_t module, uint8_t area, uint8_t* buffer, size_t size, size_t* count);
  aErr setFactoryData(uint8_t module, uint8_t area, const uint8_t* data, size_t length);

  // Streams. A key packs module (bits 24-31), command (16-23), option
  // (8-15), index (0-7) and sub-index (32-39); 0xFF in an element other
  // than the module subscribes to every value of it.
  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  uint8_t subindex);
  // Element 0 module, 1 command, 2 option, 3 index, 4 sub-index.
  static uint8_t getStreamKeyElement(uint64_t key, uint8_t element);
  aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                              aStreamCallback callback, void* reference);
  aErr isLinkStreaming(uint8_t module, uint8_t* state);
  // The last sample of the exact key: aErrNone when not read before,
  // aErrStreamStale when it was, aErrNotFound without one.
  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                      uint32_t* value);
  // The entries whose keys match the pattern (0xFF elements match all).
  aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                       StreamStatusEntry* entries, size_t capacity, size_t* found);
  size_t filterActiveStreamKeys(uint64_t pattern, uint64_t* keys, size_t capacity);
  // A stream packet's sample: aErrSize for a bytes value (type 4),
  // aErrPacket for anything else that is not a sample.
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
  static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

  // Writes the link's packets to a text file, one line each.
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  // The UEI reply filter: module, command, exact option byte and index.
  static bool sUEIFilter(const aPacket* packet, void* reference);

 // Opaque outside the files that implement the link's parts.
  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace Helmspire
}  // namespace Tolvenar
