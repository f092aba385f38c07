/*
 * EntityClass addresses one entity of a module, named by a command and an index, and reaches it
 * over the module's link with UEI get and set exchanges. Getters first ask the link's stream cache
 * and only send a request when it answers aErrNotFound. Every request goes out through SendFresh,
 * which drops queued matching packets first, and the reply is then awaited with receiveUEI.
 * Sub-indexed and multi-packet bytes replies use filters whose state structs begin with the uei
 * record handed to receiveUEI. init must come first; without a module, link() is null and the
 * methods return aErrResource.
 */
#include "Entity.h"

#include <cstring>
#include <type_traits>

namespace Tolvenar {
namespace Helmspire {

namespace {

// The command of the entity that StoreOperation addresses for save, load and factory reset, always
// at index 0.
constexpr uint8_t kStoreEntity = 92;

// The index is masked with ueiSPECIFIER_INDEX_MASK before it is joined to the from-host flag, so a
// large index cannot set flag bits; callers that send data overwrite the void type and the value.
uei Request(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  uei request{};
  request.module = module;
  request.command = command;
  request.option = option;
  request.specifier = static_cast<uint8_t>(ueiSPECIFIER_FROM_HOST | (index & ueiSPECIFIER_INDEX_MASK));
  request.type = ueiTypeVoid;
  return request;
}

// The reply filters get the UEI record they wait for; these two wrap it
// (first, so the record's address is the wrapper's) with their own state.
bool same_entity(const aPacket* packet, const uei& wanted) {
  // The dataSize check comes before any data byte is read, so the filters can read data[2] after a
  // match; only the low five bits of the specifier byte are compared.
  return packet->address == wanted.module && packet->dataSize >= 3 && packet->data[0] == wanted.command &&
         packet->data[1] == wanted.option && (packet->data[2] & 0x1F) == wanted.specifier;
}

// An error reply ends the wait; receiveUEI returns its code.
void take_error(uei& record, uint8_t specifier, uint8_t code) {
  // The error flag is added to the packet's own specifier byte, and the code goes in byteVal.
  record.specifier = static_cast<uint8_t>(specifier | ueiSPECIFIER_ERROR);
  record.value.byteVal = code;
}

// A sub-indexed reply: [command, option, index, sub-index, value...].
struct Subindexed {
  // The sub-index the reply must carry, how many value bytes to read, and the value built from
  // them.
  uei record;
  uint8_t subindex;
  uint8_t width;
  uint32_t value;
};
// Standard layout makes a pointer to the struct and to its first member interchangeable, which the
// filters' cast from the record's address needs.
static_assert(std::is_standard_layout_v<Subindexed>);

bool subindexed_filter(const aPacket* packet, void* reference) {
  Subindexed* s = static_cast<Subindexed*>(reference);
  // The length check guards the reads of data[3] below.
  if (!same_entity(packet, s->record) || packet->dataSize < 4) return false;
  // An error reply ends the wait whatever sub-index it carries; its code is in data[3].
  if (packet->data[2] & ueiSPECIFIER_ERROR) {
    take_error(s->record, packet->data[2], packet->data[3]);
    return true;
  }
  // A reply for another sub-index, or too short for the width, is skipped and the wait goes on.
  if (packet->data[3] != s->subindex || packet->dataSize < 4u + s->width) return false;
  s->value = 0;
  // Bytes are read big-endian: width 2 with bytes 0x12 0x34 gives 0x1234.
  for (uint8_t i = 0; i < s->width; ++i) s->value = s->value << 8 | packet->data[4 + i];
  return true;
}

// Packets of a bytes reply, in sequence, copied into the caller's buffer.
struct BytesReply {
  uei record;
  uint8_t* buffer;
  size_t size;
  // Points at the caller's counter, so the total so far is updated in place across packets.
  size_t* count;
  uint8_t sequence;
  // Cleared when a packet lacks the continue flag, which ends getUEIBytes' loop.
  bool more;
};
static_assert(std::is_standard_layout_v<BytesReply>);

bool bytes_filter(const aPacket* packet, void* reference) {
  BytesReply* r = static_cast<BytesReply*>(reference);
  if (!same_entity(packet, r->record)) return false;
  if (packet->data[2] & ueiSPECIFIER_ERROR) {
    take_error(r->record, packet->data[2], packet->dataSize > 3 ? packet->data[3] : 34);
    return true;
  }
  // A short or out-of-sequence packet is skipped, not failed.
  if (packet->dataSize < 4 || aUEI_getBytesSequence(packet) != r->sequence) return false;
  const size_t bytes = packet->dataSize - 4u;
  // For example, size 10 with 8 bytes held and a 4-byte payload gives 12 > 10, so the wait ends
  // with aErrMemory and nothing is copied.
  if (*r->count + bytes > r->size) {
    take_error(r->record, packet->data[2], aErrMemory);  // would overflow the caller's buffer
    return true;
  }
  memcpy(r->buffer + *r->count, packet->data + 3, bytes);
  *r->count += bytes;
  r->more = aUEI_getBytesContinue(packet) != 0;
  // The expected sequence wraps within ueiBYTES_SEQUENCE_MASK.
  r->sequence = static_cast<uint8_t>((r->sequence + 1) & ueiBYTES_SEQUENCE_MASK);
  return true;
}

}  // namespace

// Only stores the values; no link is looked up until a call needs it.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  module_ = module;
  command_ = command;
  index_ = index;
}

// Each public method checks this for null before using the link.
Link* EntityClass::link() const { return module_ ? module_->getLink() : nullptr; }

// Answers still queued from an earlier exchange (a module may answer twice)
// would be taken for this one's: they go before the request does.
aErr EntityClass::SendFresh(Link* l, const uei& request, uint8_t replyOption, const uint8_t* subindex) {
  l->dropMatchingUEIPackets(request.module, command_, replyOption, index_);
  // The sub-index, when given, goes out through sendUEI's second overload.
  return subindex ? l->sendUEI(request, *subindex) : l->sendUEI(request);
}

// Dereferences link() unchecked, so callers check for a link first.
aErr EntityClass::CachedValue(uint8_t option, uint8_t subindex, uint32_t* value) {
  return link()->getStreamValue(module_->getModuleAddress(), command_, option, index_, subindex, value);
}

aErr EntityClass::getUEI(uint8_t option, uei* value) {
  Link* l = link();
  if (!l) return aErrResource;
  if (!value) return aErrParam;
  uint32_t cached = 0;
  const aErr streamed = CachedValue(option, 0, &cached);
  // Any other result, aErrStreamStale included, returns the cached value without asking the
  // module.
  if (streamed != aErrNotFound) {
    value->value.intVal = cached;  // the getters read their own width of it
    // A type the caller set is kept; only a void type becomes int.
    if (value->type == ueiTypeVoid) value->type = ueiTypeInt;
    return streamed;
  }
  uei request = Request(module_->getModuleAddress(), command_, static_cast<uint8_t>(option | ueiOPTION_GET), index_);
  // The caller's type and value travel with the get request.
  request.type = value->type;
  request.value = value->value;
  const aErr sent = SendFresh(l, request, option);
  if (sent != aErrNone) return sent;
  value->type = ueiTypeVoid;
  return l->receiveUEI(module_->getModuleAddress(), command_, option, index_, value);
}

aErr EntityClass::Set(uint8_t option, const uint8_t* subindex, uei* value) {
  Link* l = link();
  if (!l) return aErrResource;
  if (!value) return aErrParam;
  uei request = Request(module_->getModuleAddress(), command_, static_cast<uint8_t>(option | ueiOPTION_SET), index_);
  request.type = value->type;
  request.value = value->value;
  // Set replies are awaited under the option with its top two bits set: option 0x05 waits for
  // 0xC5.
  const uint8_t acknowledged = static_cast<uint8_t>(option | 0xC0);
  const aErr sent = SendFresh(l, request, acknowledged, subindex);
  if (sent != aErrNone) return sent;
  // The reply's contents are discarded; only the result code is returned.
  uei reply{};
  return l->receiveUEI(module_->getModuleAddress(), command_, acknowledged, index_, &reply);
}

aErr EntityClass::setUEI(uint8_t option, uei* value) { return Set(option, nullptr, value); }

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* value) { return Set(option, &subindex, value); }

// A set that carries no value.
aErr EntityClass::callUEI(uint8_t option) {
  uei value{};
  value.type = ueiTypeVoid;
  return setUEI(option, &value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
  if (!value) return aErrParam;
  uei reply{};
  const aErr err = getUEI(option, &reply);
  // A stale cached value is still written out; other errors leave *value untouched.
  if (err == aErrNone || err == aErrStreamStale) *value = reply.value.byteVal;
  return err;
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
  if (!value) return aErrParam;
  uei reply{};
  const aErr err = getUEI(option, &reply);
  if (err == aErrNone || err == aErrStreamStale) *value = reply.value.shortVal;
  return err;
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
  if (!value) return aErrParam;
  uei reply{};
  const aErr err = getUEI(option, &reply);
  if (err == aErrNone || err == aErrStreamStale) *value = reply.value.intVal;
  return err;
}

// Checks the cache for this sub-index first; otherwise the request carries the sub-index as its
// byte value and subindexed_filter picks out the reply.
aErr EntityClass::GetSubindexed(uint8_t option, uint8_t subindex, uint8_t width, uint32_t* value) {
  Link* l = link();
  if (!l) return aErrResource;
  if (!value) return aErrParam;
  const aErr streamed = CachedValue(option, subindex, value);
  if (streamed != aErrNotFound) return streamed;
  uei request = Request(module_->getModuleAddress(), command_, static_cast<uint8_t>(option | ueiOPTION_GET), index_);
  request.type = ueiTypeByte;
  request.value.byteVal = subindex;
  const aErr sent = SendFresh(l, request, option);
  if (sent != aErrNone) return sent;
  Subindexed reply{{}, subindex, width, 0};
  const aErr err =
      l->receiveUEI(module_->getModuleAddress(), command_, option, index_, &reply.record, subindexed_filter);
  if (err == aErrNone) *value = reply.value;
  return err;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  uint32_t wide = 0;
  const aErr err = GetSubindexed(option, subindex, 1, &wide);
  // Only aErrNone stores the narrowed value here, unlike the getters without a sub-index, which
  // also store on aErrStreamStale.
  if (err == aErrNone && value) *value = static_cast<uint8_t>(wide);
  return value ? err : aErrParam;
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  uint32_t wide = 0;
  const aErr err = GetSubindexed(option, subindex, 2, &wide);
  if (err == aErrNone && value) *value = static_cast<uint16_t>(wide);
  return value ? err : aErrParam;
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  return value ? GetSubindexed(option, subindex, 4, value) : aErrParam;
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
  uei v{};
  v.type = ueiTypeByte;
  v.value.byteVal = value;
  return setUEI(option, &v);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  uei v{};
  v.type = ueiTypeShort;
  v.value.shortVal = value;
  return setUEI(option, &v);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
  uei v{};
  v.type = ueiTypeInt;
  v.value.intVal = value;
  return setUEI(option, &v);
}

// The sub-indexed setters differ from the plain ones only in passing the sub-index to Set.
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  uei v{};
  v.type = ueiTypeByte;
  v.value.byteVal = value;
  return setUEI(option, subindex, &v);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  uei v{};
  v.type = ueiTypeShort;
  v.value.shortVal = value;
  return setUEI(option, subindex, &v);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  uei v{};
  v.type = ueiTypeInt;
  v.value.intVal = value;
  return setUEI(option, subindex, &v);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  // A null pointer is accepted only with a length of 0.
  if (!data && length > 0) return aErrParam;
  uei v{};
  v.type = ueiTypeBytes;
  // The const_cast only fits the pointer into the record's field.
  v.value.bytes.buffer = const_cast<uint8_t*>(data);
  v.value.bytes.capacity = static_cast<uint32_t>(length);
  return setUEI(option, &v);
}

// Bytes are never read from the stream cache; each call asks the module.
aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t size, size_t* count) {
  if (!buffer || !count || size == 0) return aErrParam;
  Link* l = link();
  if (!l) return aErrResource;
  const uint8_t address = module_->getModuleAddress();
  const aErr sent = SendFresh(l, Request(address, command_, static_cast<uint8_t>(option | ueiOPTION_GET), index_), option);
  if (sent != aErrNone) return sent;
  *count = 0;
  // Sequence starts at 0 and more at true, so at least one packet is awaited.
  BytesReply reply{{}, buffer, size, count, 0, true};
  // Each receiveUEI waits for one packet; the loop ends on the first error or when a packet clears
  // the continue flag.
  while (reply.more) {
    reply.record.type = ueiTypeBytes;
    reply.record.value.bytes.capacity = static_cast<uint32_t>(size);
    const aErr err = l->receiveUEI(address, command_, option, index_, &reply.record, bytes_filter);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

// Turns a byte count into a unit count: 12 bytes of 4-byte units gives 3; 10 gives aErrMemory and
// leaves the count as it was.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
  if (!count || unitSize == 0) return aErrParam;
  if (*count % unitSize != 0) return aErrMemory;
  *count /= unitSize;
  return aErrNone;
}

// Sends nothing; only waits for a packet matching this entity and option.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
  Link* l = link();
  if (!l) return aErrResource;
  if (!value) return aErrParam;
  uei reply{};
  const aErr err = l->receiveUEI(module_->getModuleAddress(), command_, option, index_, &reply);
  if (err == aErrNone) *value = reply.value.intVal;
  return err;
}

aErr EntityClass::drainUEI(uint8_t option) {
  Link* l = link();
  if (!l) return aErrResource;
  return l->dropMatchingUEIPackets(module_->getModuleAddress(), command_, option, index_);
}

// Uses the caller's command, not the entity's, at the module's address.
aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  Link* l = link();
  return l ? l->sendPacket(module_->getModuleAddress(), command, length, data) : aErrResource;
}

aErr EntityClass::dropPackets(const uint8_t* match, uint8_t length) {
  Link* l = link();
  return l ? l->dropMatchingPackets(module_->getModuleAddress(), match, length) : aErrResource;
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer, uint32_t ms) {
  Link* l = link();
  return l ? l->receivePacket(module_->getModuleAddress(), match, length, buffer, ms) : aErrResource;
}

aErr EntityClass::setStreamEnabled(bool enable) {
  Link* l = link();
  return l ? l->enableStream(module_->getModuleAddress(), command_, 0xFF, index_, enable) : aErrResource;
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, aStreamCallback callback, void* reference) {
  Link* l = link();
  return l ? l->registerStreamCallback(module_->getModuleAddress(), command_, option, index_, enable, callback,
                                       reference)
           : aErrResource;
}

aErr EntityClass::getStreamStatus(StreamStatusEntry* entries, size_t count, size_t* found) {
  Link* l = link();
  return l ? l->getStreamStatus(module_->getModuleAddress(), command_, 0xFF, index_, 0xFF, entries, count, found)
           : aErrResource;
}

// A temporary entity on the same module carries the request; the value packs this entity's command
// into bits 8 to 15 and its index into the low byte, so command 10 and index 3 give 0x0A03.
aErr EntityClass::StoreOperation(uint8_t option) {
  if (!link()) return aErrResource;
  EntityClass store;
  store.init(module_, kStoreEntity, 0);
  return store.setUEI32(option, static_cast<uint32_t>(command_) << 8 | index_);
}

aErr EntityClass::saveEntityToStore() { return StoreOperation(0); }
aErr EntityClass::loadEntityFromStore() { return StoreOperation(2); }
aErr EntityClass::resetEntityToFactoryDefaults() { return StoreOperation(1); }

}  // namespace Helmspire
}  // namespace Tolvenar
