#include "I2CClass.h"

#include <algorithm>
#include <cstring>

namespace Tolvenar {
namespace Helmspire {

namespace {
constexpr uint8_t kI2C = 8;
constexpr uint8_t kMaxTransfer = 23;
constexpr uint8_t kMaxSpeed = 3;
constexpr uint8_t kMatched = 4;  // command, index, address, count

// Status byte of an answer: bit 7 marks an error whose code is the rest.
aErr status_of(uint8_t status) { return (status & 0x80) ? static_cast<aErr>(status & 0x7F) : aErrNone; }
}  // namespace

void I2CClass::init(Module* module, uint8_t index) { EntityClass::init(module, kI2C, index); }

// The answer is the first packet that starts with `match`: every byte that
// comes before the status, so that a stale answer of another transfer of
// the same address is never taken for this one.
aErr I2CClass::Exchange(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t* reply,
                        uint8_t* reply_length) {
  if (!link()) return aErrResource;
  const aErr err = sendPacket(request[0], static_cast<uint8_t>(length - 1), request + 1);
  if (err != aErrNone) return err;
  *reply_length = kMatched;
  return receivePacket(match, reply_length, reply);
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
  if (length > kMaxTransfer) return aErrSize;
  if (!buffer) return aErrParam;
  const uint8_t request[5] = {kI2C, getIndex(), static_cast<uint8_t>(address | 1), length, speed_};
  uint8_t reply[aPACKET_MAX_DATA], reply_length = 0;
  const aErr err = Exchange(request, sizeof request, request, reply, &reply_length);
  if (err != aErrNone) return err;
  if (reply_length <= 4) return aErrPacket;
  const aErr status = status_of(reply[4]);
  if (status != aErrNone) return status;
  // Never more than the caller asked for, nor more than the answer holds.
  const size_t count = std::min<size_t>({reply[3], length, static_cast<size_t>(reply_length - 5)});
  memcpy(buffer, reply + 5, count);
  return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
  if (length > kMaxTransfer) return aErrSize;
  if (!data && length > 0) return aErrParam;
  uint8_t request[aPACKET_MAX_DATA] = {kI2C, getIndex(), address, length, speed_};
  if (length) memcpy(request + 5, data, length);
  const uint8_t match[kMatched] = {kI2C, getIndex(), address, 0};
  uint8_t reply[aPACKET_MAX_DATA], reply_length = 0;
  const aErr err = Exchange(request, static_cast<uint8_t>(5 + length), match, reply, &reply_length);
  if (err != aErrNone) return err;
  if (reply_length < 5) return aErrPacket;
  return status_of(reply[4]);
}

aErr I2CClass::setPullup(bool enable) {
  const uint8_t request[4] = {kI2C, getIndex(), 1, static_cast<uint8_t>(enable ? 1 : 0)};
  uint8_t reply[aPACKET_MAX_DATA], reply_length = 0;
  const aErr err = Exchange(request, sizeof request, request, reply, &reply_length);
  if (err != aErrNone) return err;
  if (reply_length < 5) return aErrPacket;
  return status_of(reply[4]);
}

aErr I2CClass::setSpeed(uint8_t speed) {
  if (speed > kMaxSpeed) return aErrParam;
  speed_ = speed;
  return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed) const {
  if (!speed) return aErrParam;
  *speed = speed_;
  return aErrNone;
}

}  // namespace Helmspire
}  // namespace Tolvenar
