/*
 * Holds one engine link per Link object in its impl and moves UEI and raw packets over it. The
 * link specifier and network config are set first; setLinkSpecifier and setConfig refuse once an
 * engine link exists. connect (or discoverAndConnect, which fills the spec and then calls connect)
 * makes the engine link through CreateEngineLink and then polls its status in WaitForLink. Sends
 * build an aPacket, hand it to aLink_PutPacket and destroy the local packet right away. Receives
 * take the first queued packet that a filter (sUEIFilter or matches_prefix) accepts within a
 * timeout.
 */
#include "Link.h"

#include "LinkImpl.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "aDebug.h"
#include "aDiscovery.h"
#include "aTime.h"

namespace Tolvenar {
namespace Helmspire {

namespace {

// Reply timeout for receiveUEI and getModuleAddress.
constexpr uint32_t kReplyMs = 1000;
// receiveUEI waits 4000 ms instead of 1000 ms when the expected bytes value holds more than
// kLongBytesTransfer (1000) bytes.
constexpr uint32_t kLongBytesReplyMs = 4000;
constexpr uint32_t kLongBytesTransfer = 1000;
// 200 polls of 10 ms, so WaitForLink waits about 2 s at most for a link to leave its starting
// states.
constexpr int kConnectPolls = 200;
constexpr uint32_t kPollMs = 10;
// Names longer than 1024 characters are cut to 1024.
constexpr size_t kMaxName = 1024;
// A raw packet carries the command byte plus at most 27 data bytes.
constexpr uint8_t kMaxRawData = 27;
// Each bytes packet holds 3 header bytes, up to 24 value bytes and 1 sequence byte, so at most 28
// bytes.
constexpr uint8_t kBytesPerPacket = 24;

// Engine links are made one at a time, so two Links never open one device twice.
std::mutex& create_mutex() {
  // As a function-local static, the mutex is built on first use.
  static std::mutex mutex;
  return mutex;
}

// Module addresses must be even and nonzero: 2 passes, while 0 and 3 are rejected.
bool valid_address(uint8_t address) { return address != 0 && (address & 1) == 0; }

// Filter reference for matches_prefix. `bytes` is borrowed and must stay valid until the await or
// drain returns.
struct Match {
  uint8_t address;
  const uint8_t* bytes;
  uint8_t length;
};

// With length 0 the memcmp compares nothing, so any packet from the address matches.
bool matches_prefix(const aPacket* packet, void* reference) {
  const Match* match = static_cast<const Match*>(reference);
  return packet->address == match->address && packet->dataSize >= match->length &&
         memcmp(packet->data, match->bytes, match->length) == 0;
}

}  // namespace

// Polls while the status is stopped, starting or synchronising, then maps the final status to an
// error code.
aErr Link::impl::WaitForLink() {
  int status = aLink_GetStatus(link);
  // The loop ends at the first status outside the three transitional ones, or after kConnectPolls
  // polls.
  for (int i = 0; i < kConnectPolls && (status == aLINK_STOPPED || status == aLINK_STARTING ||
                                        status == aLINK_SYNCHRONISING);
       ++i) {
    aTime_MSSleep(kPollMs);
    status = aLink_GetStatus(link);
  }
  // Running means connected. A link still starting or synchronising after the polls counts as a
  // connection error.
  switch (status) {
    case aLINK_RUNNING: return aErrNone;
    case aLINK_STOPPING: return aErrBusy;
    case aLINK_INVALID:
    case aLINK_IO_ERROR:
    case aLINK_QUEUE_ERROR:
    case aLINK_STOPPED:
    case aLINK_STARTING:
    case aLINK_SYNCHRONISING: return aErrConnection;
    // A status outside the listed ones is reported as aErrDuplicate.
    default: return aErrDuplicate;
  }
}

namespace {

// The engine link of a device a specifier names (a new one, or the shared
// one with its use count raised). Callers hold the create mutex.
aErr create_device_link(const linkSpec& s, aLinkRef* link) {
  // Returns aErrNone even when the engine gives back a null link, so the caller must check the
  // link. USB uses only the serial number, while TCPIP and SERIAL also pass their address or port.
  switch (s.type) {
    case USB: *link = aLink_CreateUSB(s.serial_num); return aErrNone;
    case TCPIP: *link = aLink_CreateTCPIP(s.serial_num, s.address, static_cast<uint16_t>(s.port)); return aErrNone;
    case SERIAL: *link = aLink_CreateSerial(s.serial_num, s.serial_port, s.baud_rate); return aErrNone;
    default: return aErrMode;
  }
}

}  // namespace

// Network specs become a client link. Device specs become a device link, which is wrapped in a
// local server when config.enabled is set, and the server's client link becomes impl->link.
aErr Link::impl::CreateEngineLink() {
  // The whole creation runs under the create mutex, including the server set-up.
  std::lock_guard<std::mutex> lock(create_mutex());
  if (isNETWORK(spec->type)) {
    if (!config.enabled) return aErrConfiguration;
    link = aLink_CreateClient(spec->address, static_cast<uint16_t>(spec->port), link);
    return aErrNone;
  }
  const aErr err = create_device_link(*spec, &link);
  // A failed create returns its error. A null link returns aErrNone, and connect then reports
  // aErrConnection. With the server disabled, the device link itself is used.
  if (err != aErrNone || !link || !config.enabled) return err;
  // Offered to other processes through a local server, and used through it.
  aLinkRef device = link;
  aDebug_Print(aDEBUG_ENGINE, "Creating Server: device link id: %d\n", static_cast<int>(device));
  uint16_t port = 0;
  uint32_t interface = config.networkInterface;
  link = aLink_CreateServer(device, &port, &interface, config.localOnly != 0);
  aDebug_Print(aDEBUG_ENGINE, "Creating Server: client link id: %d\n", static_cast<int>(link));
  // On failure the device link is destroyed and impl->link stays null, so connect returns
  // aErrConnection.
  if (!link) {
    aDebug_Print(aDEBUG_ENGINE, "Failed to create server");
    aLink_Destroy(&device);
    return aErrNone;
  }
  config.assignedPort = port;
  config.networkInterface = interface;
  return aErrNone;
}

// Sends one request and waits up to `ms` for the first packet that `filter` accepts. On success
// the caller owns *reply and must destroy it. On timeout it returns aErrTimeout with *reply null.
aErr Link::impl::Exchange(uint8_t address, const uint8_t* data, uint8_t length, aPacketFilter filter,
                          void* reference, uint32_t ms, aPacket** reply) {
  if (!link || aLink_GetStatus(link) != aLINK_RUNNING) return aErrConnection;
  if (!valid_address(address)) return aErrPacket;
  aPacket* request = aPacket_CreateWithData(address, length, data);
  if (!request) return aErrResource;
  const aErr err = aLink_PutPacket(link, request);
  aPacket_Destroy(&request);
  if (err != aErrNone) return err;
  *reply = aLink_AwaitFirst(link, filter, reference, ms);
  return *reply ? aErrNone : aErrTimeout;
}

// A null name becomes an empty name.
Link::Link(const char* name) : impl_(std::make_unique<impl>()) {
  impl_->name = std::string(name ? name : "").substr(0, kMaxName);
}

Link::Link(const linkSpec& spec, const char* name) : Link(name) { impl_->spec = spec; }

// disconnect runs first, stopping streams and destroying the engine link, before the logger is
// released.
Link::~Link() {
  disconnect();
  if (impl_->logger) aLogger_Destroy(&impl_->logger);
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
  // The specifier can change only while no engine link exists.
  if (impl_->link) return aErrBusy;
  impl_->spec = spec;
  return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
  // The specifier is optional. When none is set this returns aErrNotFound, even for a null
  // argument.
  if (!impl_->spec) return aErrNotFound;
  if (!spec) return aErrParam;
  *spec = *impl_->spec;
  return aErrNone;
}

aErr Link::getConfig(aNetConfig* config) const {
  if (!config) return aErrParam;
  *config = impl_->config;
  return aErrNone;
}

aErr Link::setConfig(const aNetConfig& config) {
  // The config is fixed while an engine link exists.
  if (impl_->link) return aErrMode;
  impl_->config = config;
  return aErrNone;
}

const char* Link::getName() const { return impl_->name.c_str(); }

aLinkRef Link::linkRef() const { return impl_->link; }

namespace {

struct ModelWanted {
  linkSpec* spec;
  uint8_t model;
};

// Enumeration callback: returns true for a module of another model. Otherwise it copies the spec,
// sets *taken and returns false. Model 0 accepts the first module found.
bool first_of_model(const linkSpec* found, bool* taken, void* reference) {
  ModelWanted* wanted = static_cast<ModelWanted*>(reference);
  if (wanted->model != 0 && found->model != wanted->model) return true;
  *wanted->spec = *found;
  *taken = true;
  return false;
}

}  // namespace

// A nonzero serial number looks up that module. Serial 0 takes the first enumerated module of
// `model` (any model when it is 0).
aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
  if (impl_->link) return aErrConnection;
  aErr result = aErrNotFound;
  if (serialNumber != 0) {
    linkSpec* found = aDiscovery_FindModule(type, serialNumber, impl_->config.networkInterface);
    if (found) {
      impl_->spec = *found;
      // The found spec is copied into impl before the discovery result is destroyed.
      aLinkSpec_Destroy(&found);
      result = connect();
    }
  } else {
    linkSpec found{};
    ModelWanted wanted{&found, model};
    if (aDiscovery_EnumerateModules(type, first_of_model, &wanted, impl_->config.networkInterface) > 0) {
      impl_->spec = found;
      result = connect();
    }
  }
  // Only not-found, initialization and connection failures trigger a retry with the other link
  // family.
  const bool retry = result == aErrNotFound || result == aErrInitialization || result == aErrConnection;
  if (retry && impl_->config.fallback && (type == USB || type == TCPIP || isNETWORK(type))) {
    // Example: a USB attempt that is not found retries as NETWORK, and a network attempt retries
    // as USB.
    const linkType other = isNETWORK(type) ? USB : NETWORK;
    aDebug_Print(aDEBUG_ENGINE, "Executing Fallback - old type: %d - new type: %d\n", type, other);
    aNetConfig once = impl_->config;
    // With fallback cleared in the config used by the nested call, that call cannot fall back
    // again.
    once.fallback = 0;  // one retry only
    const aNetConfig saved = impl_->config;
    impl_->config = once;
    result = discoverAndConnect(other, serialNumber, model);
    // Only the fallback flag is restored. The port and interface written during the nested connect
    // are kept.
    impl_->config.fallback = saved.fallback;
  }
  return result;
}

aErr Link::connect() {
  if (impl_->link) return aErrConnection;
  if (!impl_->spec) return aErrConfiguration;
  const aErr created = impl_->CreateEngineLink();
  if (created != aErrNone) return created;
  // CreateEngineLink can succeed without producing a link, for instance when a server could not be
  // created.
  if (!impl_->link) return aErrConnection;
  return impl_->WaitForLink();
}

// Requires `other` to be connected and this link unconnected. It asks the engine again for the
// router's link under the create mutex and accepts only the same handle `other` already holds.
aErr Link::connectThroughLinkModule(Link& other) {
  if (!other.impl_->link) return aErrInitialization;
  if (impl_->link) return aErrConnection;
  // The engine link is shared: its use count goes up.
  linkSpec router{};
  // The result is ignored. If `other` has no specifier, `router` stays zeroed and
  // create_device_link returns aErrMode.
  other.getLinkSpecifier(&router);
  aLinkRef shared = 0;
  {
    std::lock_guard<std::mutex> lock(create_mutex());
    // Through a link server the router's engine link is a client link.
    if (impl_->spec && isNETWORK(impl_->spec->type)) {
      shared = aLink_CreateClient(impl_->spec->address, static_cast<uint16_t>(impl_->spec->port), other.impl_->link);
    } else {
      const aErr err = create_device_link(router, &shared);
      if (err != aErrNone) return err;
    }
  }
  // A different handle means the engine did not share the link, so the new one is destroyed.
  if (shared != other.impl_->link) {
    if (shared) aLink_Destroy(&shared);
    return aErrConnection;
  }
  impl_->link = shared;
  return impl_->WaitForLink();
}

bool Link::isConnected() const { return impl_->link && aLink_GetStatus(impl_->link) == aLINK_RUNNING; }

// Without an engine link, the status reported is aLINK_QUEUE_ERROR.
int Link::getStatus() const { return impl_->link ? aLink_GetStatus(impl_->link) : aLINK_QUEUE_ERROR; }

// Subscriptions end with the link: the module forgets them when it drops.
aErr Link::disconnect() {
  // Streams are stopped even when no engine link exists.
  impl_->StopStreams();
  if (!impl_->link) return aErrNone;
  return aLink_Destroy(&impl_->link);
}

aErr Link::reset() { return impl_->link ? aLink_Reset(impl_->link) : aErrConnection; }

aErr Link::enablePooledPackets(bool on) {
  return impl_->link ? aLink_EnablePooledPackets(impl_->link, on) : aErrConnection;
}

// Sends an empty packet to the sync address and takes the sender's address from the first
// empty-data reply within kReplyMs. The result of the put is not checked, so a lost request shows
// up as aErrNotReady after the timeout.
aErr Link::getModuleAddress(uint8_t* address) {
  if (!address) return aErrParam;
  if (!isConnected()) return aErrNotReady;
  const uint8_t none = 0;
  // `none` only supplies a non-null data pointer for the zero-length packet.
  aPacket* request = aPacket_CreateWithData(aPACKET_ADDRESS_SYNC, 0, &none);
  aLink_PutPacket(impl_->link, request);
  aPacket_Destroy(&request);
  struct Empty {
    static bool filter(const aPacket* packet, void*) { return packet->dataSize == 0; }
  };
  aPacket* reply = aLink_AwaitFirst(impl_->link, Empty::filter, nullptr, kReplyMs);
  if (!reply) return aErrNotReady;
  *address = reply->address;
  aPacket_Destroy(&reply);
  return aErrNone;
}

// A packet is command, option and specifier, followed by the value: 1 byte gives length 4, a short
// gives 5 and an int gives 7.
aErr Link::sendUEI(const uei& request) {
  if (!isConnected()) return aErrConnection;
  if (!valid_address(request.module)) return aErrPacket;
  const uint8_t header[3] = {request.command, request.option, request.specifier};
  auto put = [this](uint8_t address, const uint8_t* data, uint8_t length) {
    aPacket* packet = aPacket_CreateWithData(address, length, data);
    if (!packet) return aErrResource;
    const aErr err = aLink_PutPacket(impl_->link, packet);
    aPacket_Destroy(&packet);
    return err;
  };
  uint8_t data[aPACKET_MAX_DATA];
  memcpy(data, header, 3);
  switch (request.type) {
    case ueiTypeVoid: return put(request.module, data, 3);
    case ueiTypeByte: data[3] = request.value.byteVal; return put(request.module, data, 4);
    case ueiTypeShort: aUEI_StoreShort(data + 3, request.value.shortVal); return put(request.module, data, 5);
    case ueiTypeInt: aUEI_StoreInt(data + 3, request.value.intVal); return put(request.module, data, 7);
    // Example: 50 bytes go out as chunks of 24, 24 and 2 bytes, with sequence bytes 0, 1 and 2 and
    // the continue flag on the first two, giving packet lengths 28, 28 and 6. An empty buffer
    // still sends one 4-byte packet with sequence 0.
    case ueiTypeBytes: {
      const uint8_t* bytes = request.value.bytes.buffer;
      uint32_t left = request.value.bytes.capacity;
      uint8_t sequence = 0;
      do {
        const uint8_t chunk = static_cast<uint8_t>(left < kBytesPerPacket ? left : kBytesPerPacket);
        if (chunk) memcpy(data + 3, bytes, chunk);
        bytes += chunk;
        left -= chunk;
        // The sequence number keeps 7 bits, so the 129th packet wraps back to 0.
        data[3 + chunk] = static_cast<uint8_t>((left > 0 ? ueiBYTES_CONTINUE : 0) | (sequence++ & 0x7F));
        const aErr err = put(request.module, data, static_cast<uint8_t>(chunk + 4));
        if (err != aErrNone) return err;
      } while (left > 0);
      return aErrNone;
    }
    default: return aErrParam;
  }
}

// The subindex sits at byte 3, ahead of the value, so an int packet is 8 bytes. Bytes values are
// refused with aErrParam.
aErr Link::sendUEI(const uei& request, uint8_t subindex) {
  if (!isConnected()) return aErrConnection;
  if (!valid_address(request.module)) return aErrPacket;
  uint8_t data[aPACKET_MAX_DATA] = {request.command, request.option, request.specifier, subindex};
  uint8_t length = 4;
  switch (request.type) {
    case ueiTypeVoid: break;
    case ueiTypeByte: data[length++] = request.value.byteVal; break;
    case ueiTypeShort: aUEI_StoreShort(data + length, request.value.shortVal); length += 2; break;
    case ueiTypeInt: aUEI_StoreInt(data + length, request.value.intVal); length += 4; break;
    default: return aErrParam;
  }
  aPacket* packet = aPacket_CreateWithData(request.module, length, data);
  if (!packet) return aErrResource;
  const aErr err = aLink_PutPacket(impl_->link, packet);
  aPacket_Destroy(&packet);
  return err;
}

// Matches module, command, option and the low 5 bits of the specifier. It also writes the decoded
// reply into the reference uei, which is how receiveUEI gets its value.
bool Link::sUEIFilter(const aPacket* packet, void* reference) {
  uei* wanted = static_cast<uei*>(reference);
  if (packet->address != wanted->module || packet->dataSize < 3 || packet->data[0] != wanted->command ||
      packet->data[1] != wanted->option || (packet->data[2] & 0x1F) != wanted->specifier)
    return false;
  if (packet->data[2] & ueiSPECIFIER_ERROR) {
    // The raw specifier, error bit included, is kept so receiveUEI can see the error. The code
    // comes from byte 3, or is aErrUnknown when byte 3 is absent.
    wanted->specifier = packet->data[2];
    wanted->value.byteVal = packet->dataSize > 3 ? packet->data[3] : static_cast<uint8_t>(aErrUnknown);
    wanted->type = ueiTypeByte;
    return true;
  }
  switch (packet->dataSize) {
    case 3: wanted->type = ueiTypeVoid; break;
    case 4: wanted->type = ueiTypeByte; wanted->value.byteVal = packet->data[3]; break;
    case 5: wanted->type = ueiTypeShort; wanted->value.shortVal = aUEI_RetrieveShort(packet->data + 3); break;
    case 7: wanted->type = ueiTypeInt; wanted->value.intVal = aUEI_RetrieveInt(packet->data + 3); break;
    // Other sizes (such as 6, or more than 7) still match, but leave type and value as they were.
    default: break;
  }
  return true;
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply,
                      aPacketFilter filter) {
  if (!reply) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!valid_address(module)) return aErrPacket;
  // The reply's expected type and capacity are read before the fields below overwrite the header.
  const bool long_bytes = reply->type == ueiTypeBytes && reply->value.bytes.capacity > kLongBytesTransfer;
  reply->module = module;
  reply->command = command;
  reply->option = option;
  reply->specifier = specifier;
  aPacket* packet = aLink_AwaitFirst(impl_->link, filter ? filter : sUEIFilter, reply,
                                     long_bytes ? kLongBytesReplyMs : kReplyMs);
  if (!packet) return aErrTimeout;
  // The filter has already copied the value into *reply, so the packet itself is not needed.
  aPacket_Destroy(&packet);
  if (reply->specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(reply->value.byteVal);
  return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (!isConnected()) return aErrConnection;
  if (!valid_address(module)) return aErrPacket;
  // The pattern doubles as sUEIFilter's output, and whatever the filter writes into it is
  // discarded. `index` is compared with the low 5 bits of each specifier.
  uei pattern{};
  pattern.module = module;
  pattern.command = command;
  pattern.option = option;
  pattern.specifier = index;
  aLink_DrainPackets(impl_->link, sUEIFilter, &pattern);
  return aErrNone;
}

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!isConnected()) return aErrConnection;
  if (!valid_address(address)) return aErrPacket;
  if (length > kMaxRawData || (!data && length > 0)) return aErrParam;
  // The command becomes data byte 0, so the packet carries length + 1 bytes, at most 28.
  uint8_t bytes[aPACKET_MAX_DATA] = {command};
  if (length) memcpy(bytes + 1, data, length);
  aPacket* packet = aPacket_CreateWithData(address, static_cast<uint8_t>(length + 1), bytes);
  if (!packet) return aErrResource;
  const aErr err = aLink_PutPacket(impl_->link, packet);
  aPacket_Destroy(&packet);
  return err;
}

aErr Link::dropMatchingPackets(uint8_t address, const uint8_t* match, uint8_t length) {
  if (!match && length > 0) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!valid_address(address)) return aErrPacket;
  // With length 0 every queued packet from the address is dropped.
  Match wanted{address, match, length};
  aLink_DrainPackets(impl_->link, matches_prefix, &wanted);
  return aErrNone;
}

// *length is the match length on entry and the packet's data size on return. The buffer must hold
// a whole packet's data, since all dataSize bytes are copied.
aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer,
                         uint32_t ms) {
  if (!length || !buffer || (!match && *length > 0)) return aErrParam;
  if (!isConnected()) return aErrConnection;
  if (!valid_address(address)) return aErrPacket;
  Match wanted{address, match, *length};
  aPacket* packet = aLink_AwaitFirst(impl_->link, matches_prefix, &wanted, ms);
  if (!packet) return aErrTimeout;
  *length = packet->dataSize;
  memcpy(buffer, packet->data, packet->dataSize);
  aPacket_Destroy(&packet);
  return aErrNone;
}

}  // namespace Helmspire
}  // namespace Tolvenar
