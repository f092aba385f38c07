#pragma once

#include <cstddef>
#include <cstdint>

#include "Module.h"

namespace Tolvenar {
namespace Helmspire {

// One entity (command code and index) of a module, spoken to with UEI
// requests over the module's link.
class EntityClass {
 public:
  EntityClass() = default;
  virtual ~EntityClass() = default;

  void init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex() const { return index_; }

  aErr getUEI(uint8_t option, uei* value);
  aErr setUEI(uint8_t option, uei* value);
  aErr setUEI(uint8_t option, uint8_t subindex, uei* value);
  aErr callUEI(uint8_t option);

  aErr getUEI8(uint8_t option, uint8_t* value);
  aErr getUEI16(uint8_t option, uint16_t* value);
  aErr getUEI32(uint8_t option, uint32_t* value);
  aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
  aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
  aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
  aErr setUEI8(uint8_t option, uint8_t value);
  aErr setUEI16(uint8_t option, uint16_t value);
  aErr setUEI32(uint8_t option, uint32_t value);
  aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
  aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
  aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);

  // A value longer than a packet, 24 bytes a packet.
  aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
  aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t size, size_t* count);
  // The count must be a whole number of units; it becomes that number.
  static aErr getUEIBytesCheck(size_t* count, size_t unitSize);
  // A reply of this option, without asking: its 32-bit value or error.
  aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t timeout);
  aErr drainUEI(uint8_t option);

  aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer, uint32_t ms = 1000);
  // Drops queued packets from the module whose data starts with `match`.
  aErr dropPackets(const uint8_t* match, uint8_t length);

  // Streams of this entity, every option.
  aErr setStreamEnabled(bool enable);
  aErr registerOptionCallback(uint8_t option, bool enable, aStreamCallback callback, void* reference);
  aErr getStreamStatus(StreamStatusEntry* entries, size_t count, size_t* found);

  // The store entity keeps, restores or resets this entity's settings.
  aErr saveEntityToStore();
  aErr loadEntityFromStore();
  aErr resetEntityToFactoryDefaults();

 protected:
  Link* link() const;
  Module* module() const { return module_; }
  uint8_t command() const { return command_; }

 private:
  aErr GetSubindexed(uint8_t option, uint8_t subindex, uint8_t width, uint32_t* value);
  aErr Set(uint8_t option, const uint8_t* subindex, uei* value);
  aErr SendFresh(Link* l, const uei& request, uint8_t replyOption, const uint8_t* subindex = nullptr);
  aErr StoreOperation(uint8_t option);
  // A streamed value instead of a request: aErrNotFound when none is cached.
  aErr CachedValue(uint8_t option, uint8_t subindex, uint32_t* value);

  Module* module_ = nullptr;
  uint8_t command_ = 0;
  uint8_t index_ = 0;
};

}  // namespace Helmspire
}  // namespace Tolvenar
