/*
 * Maps System entity options (class 3) onto the EntityClass accessors. Each getter or setter
 * passes one fixed option number to getUEI8, getUEI32, setUEI8, setUEI32, getUEIBytes, setUEIBytes
 * or callUEI. init passes the module, class 3 and the index to EntityClass::init. Signed readings
 * reuse the unsigned 32-bit getter and reinterpret its bits. Option 31 converts arrays of 32-bit
 * words to and from runs of 4 bytes with aUEI_StoreInt and aUEI_RetrieveInt.
 */
#include "SystemClass.h"

#include <vector>

namespace Tolvenar {
namespace Helmspire {

namespace {
constexpr uint8_t kSystem = 3;
}

void SystemClass::init(Module* module, uint8_t index) { EntityClass::init(module, kSystem, index); }

// *value is written even when the read fails, and then holds the reinterpretation of raw. A raw
// value of 0xFFFFFFF6 becomes -10.
aErr SystemClass::GetSigned(uint8_t option, int32_t* value) {
  if (!value) return aErrParam;
  uint32_t raw = 0;
  const aErr err = getUEI32(option, &raw);
  *value = static_cast<int32_t>(raw);
  return err;
}

aErr SystemClass::getModule(uint8_t* address) { return getUEI8(1, address); }
// A setter and getter of the same setting share one option number, as 2 for the router, 3 for the
// heartbeat interval and 4 for the LED.
aErr SystemClass::setRouter(uint8_t address) { return setUEI8(2, address); }
aErr SystemClass::getRouter(uint8_t* address) { return getUEI8(2, address); }
aErr SystemClass::setHBInterval(uint8_t interval) { return setUEI8(3, interval); }
aErr SystemClass::getHBInterval(uint8_t* interval) { return getUEI8(3, interval); }
aErr SystemClass::setLED(uint8_t state) { return setUEI8(4, state); }
aErr SystemClass::getLED(uint8_t* state) { return getUEI8(4, state); }
aErr SystemClass::setBootSlot(uint8_t slot) { return setUEI8(6, slot); }
aErr SystemClass::getBootSlot(uint8_t* slot) { return getUEI8(6, slot); }
aErr SystemClass::getVersion(uint32_t* version) { return getUEI32(7, version); }
aErr SystemClass::getModel(uint8_t* model) { return getUEI8(8, model); }
aErr SystemClass::getSerialNumber(uint32_t* serial) { return getUEI32(9, serial); }
// Options 10, 11, 24 and 37 are calls that carry no value.
aErr SystemClass::save() { return callUEI(10); }
aErr SystemClass::reset() { return callUEI(11); }
aErr SystemClass::getInputVoltage(uint32_t* microvolts) { return getUEI32(12, microvolts); }
aErr SystemClass::getModuleHardwareOffset(uint8_t* offset) { return getUEI8(13, offset); }
aErr SystemClass::getModuleBaseAddress(uint8_t* address) { return getUEI8(14, address); }
aErr SystemClass::setModuleSoftwareOffset(uint8_t offset) { return setUEI8(15, offset); }
aErr SystemClass::getModuleSoftwareOffset(uint8_t* offset) { return getUEI8(15, offset); }
aErr SystemClass::getRouterAddressSetting(uint8_t* address) { return getUEI8(16, address); }
// Option 20 has only this setter.
aErr SystemClass::routeToMe(uint8_t on) { return setUEI8(20, on); }
aErr SystemClass::getInputCurrent(uint32_t* current) { return getUEI32(21, current); }
aErr SystemClass::getUptime(uint32_t* uptime) { return getUEI32(22, uptime); }
aErr SystemClass::getMaximumTemperature(int32_t* temperature) { return GetSigned(23, temperature); }
aErr SystemClass::logEvents() { return callUEI(24); }
aErr SystemClass::getUnregulatedVoltage(int32_t* voltage) { return GetSigned(25, voltage); }
aErr SystemClass::getUnregulatedCurrent(int32_t* current) { return GetSigned(26, current); }
aErr SystemClass::getTemperature(int32_t* temperature) { return GetSigned(27, temperature); }
aErr SystemClass::getMinimumTemperature(int32_t* temperature) { return GetSigned(28, temperature); }
aErr SystemClass::getInputPowerSource(uint8_t* source) { return getUEI8(29, source); }
aErr SystemClass::setInputPowerBehavior(uint8_t behavior) { return setUEI8(30, behavior); }
aErr SystemClass::getInputPowerBehavior(uint8_t* behavior) { return getUEI8(30, behavior); }

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
  if (!words && count > 0) return aErrParam;
  // Each word becomes 4 bytes, so three words send 12 bytes; a count of 0 sends an empty payload.
  std::vector<uint8_t> bytes(count * 4);
  for (size_t i = 0; i < count; ++i) aUEI_StoreInt(bytes.data() + 4 * i, words[i]);
  return setUEIBytes(31, bytes.data(), bytes.size());
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
  // words is required even when capacity is 0, unlike the setter's check.
  if (!words || !count) return aErrParam;
  std::vector<uint8_t> bytes(capacity * 4);
  // The byte count from getUEIBytes goes through getUEIBytesCheck with word size 4 before the loop
  // reads *count words back out of the buffer.
  aErr err = getUEIBytes(31, bytes.data(), bytes.size(), count);
  if (err == aErrNone) err = getUEIBytesCheck(count, 4);
  if (err != aErrNone) return err;
  for (size_t i = 0; i < *count; ++i) words[i] = aUEI_RetrieveInt(bytes.data() + 4 * i);
  return aErrNone;
}

// The name bytes are sent as given; no terminator is added.
aErr SystemClass::setName(const uint8_t* name, size_t length) { return setUEIBytes(32, name, length); }
aErr SystemClass::getName(uint8_t* buffer, size_t size, size_t* count) {
  return getUEIBytes(32, buffer, size, count);
}
aErr SystemClass::getPowerLimit(uint32_t* limit) { return getUEI32(33, limit); }
aErr SystemClass::setPowerLimitMax(uint32_t limit) { return setUEI32(34, limit); }
aErr SystemClass::getPowerLimitMax(uint32_t* limit) { return getUEI32(34, limit); }
aErr SystemClass::getPowerLimitState(uint32_t* state) { return getUEI32(35, state); }
aErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(37); }
aErr SystemClass::setLinkInterface(uint8_t interface) { return setUEI8(38, interface); }
aErr SystemClass::getLinkInterface(uint8_t* interface) { return getUEI8(38, interface); }
aErr SystemClass::getHardwareVersion(uint32_t* version) { return getUEI32(40, version); }
aErr SystemClass::getErrors(uint32_t* errors) { return getUEI32(41, errors); }
aErr SystemClass::setLEDMaxBrightness(uint8_t brightness) { return setUEI8(42, brightness); }
aErr SystemClass::getLEDMaxBrightness(uint8_t* brightness) { return getUEI8(42, brightness); }
aErr SystemClass::getBuild(uint32_t* build) { return getUEI32(43, build); }
aErr SystemClass::getProtocolFeatures(uint32_t* features) { return getUEI32(45, features); }

}  // namespace Helmspire
}  // namespace Tolvenar
