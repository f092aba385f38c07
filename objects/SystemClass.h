/*
 * Wraps the module's system entity so that each setting, reading or action is one typed call. init
 * binds the object to a Module and an entity index, and every later accessor goes out over that
 * module's link and returns an aErr. Getters write through the pointer they are given, and set and
 * action calls pass on the module's own error code when it refuses the option. Variable-length
 * values take a caller buffer and its capacity, and report how many units came back.
 */
#pragma once

#include "Entity.h"

namespace Tolvenar {
namespace Helmspire {

// The system entity (command 3): one UEI operation per accessor.
class SystemClass : public EntityClass {
 public:
  // Call this before any accessor; the tests pass a Module that is already connected, with index
  // 0.
  void init(Module* module, uint8_t index);

  aErr getModule(uint8_t* address);
  aErr setRouter(uint8_t address);
  aErr getRouter(uint8_t* address);
  aErr setHBInterval(uint8_t interval);
  aErr getHBInterval(uint8_t* interval);
  aErr setLED(uint8_t state);
  aErr getLED(uint8_t* state);
  aErr setBootSlot(uint8_t slot);
  aErr getBootSlot(uint8_t* slot);
  aErr getVersion(uint32_t* version);
  aErr getModel(uint8_t* model);
  aErr getSerialNumber(uint32_t* serial);
  aErr save();
  aErr reset();
  // If a stream subscription covers this option, the last streamed value is returned without
  // asking the module. A second read of the same sample gives aErrStreamStale and leaves the
  // earlier value in place.
  aErr getInputVoltage(uint32_t* microvolts);
  aErr getModuleHardwareOffset(uint8_t* offset);
  aErr getModuleBaseAddress(uint8_t* address);
  aErr setModuleSoftwareOffset(uint8_t offset);
  aErr getModuleSoftwareOffset(uint8_t* offset);
  aErr getRouterAddressSetting(uint8_t* address);
  aErr routeToMe(uint8_t on);
  aErr getInputCurrent(uint32_t* current);
  aErr getUptime(uint32_t* uptime);
  aErr getMaximumTemperature(int32_t* temperature);
  aErr logEvents();
  aErr getUnregulatedVoltage(int32_t* voltage);
  aErr getUnregulatedCurrent(int32_t* current);
  aErr getTemperature(int32_t* temperature);
  aErr getMinimumTemperature(int32_t* temperature);
  aErr getInputPowerSource(uint8_t* source);
  aErr setInputPowerBehavior(uint8_t behavior);
  aErr getInputPowerBehavior(uint8_t* behavior);
  // 32-bit words: `count` words out; the words read back and their number.
  aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
  aErr getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count);
  aErr setName(const uint8_t* name, size_t length);
  // A null buffer gives aErrParam, and a value longer than size gives aErrMemory. A 30-byte name
  // spans two packets.
  aErr getName(uint8_t* buffer, size_t size, size_t* count);
  aErr getPowerLimit(uint32_t* limit);
  aErr setPowerLimitMax(uint32_t limit);
  aErr getPowerLimitMax(uint32_t* limit);
  aErr getPowerLimitState(uint32_t* state);
  aErr resetDeviceToFactoryDefaults();
  aErr setLinkInterface(uint8_t interface);
  aErr getLinkInterface(uint8_t* interface);
  aErr getHardwareVersion(uint32_t* version);
  aErr getErrors(uint32_t* errors);
  aErr setLEDMaxBrightness(uint8_t brightness);
  aErr getLEDMaxBrightness(uint8_t* brightness);
  aErr getBuild(uint32_t* build);
  aErr getProtocolFeatures(uint32_t* features);

 private:
  aErr GetSigned(uint8_t option, int32_t* value);
};

}  // namespace Helmspire
}  // namespace Tolvenar
