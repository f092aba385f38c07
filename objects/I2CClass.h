#pragma once

#include "Entity.h"

namespace Tolvenar {
namespace Helmspire {

// The I2C entity (command 8): raw packets on the module's I2C bus.
class I2CClass : public EntityClass {
 public:
  void init(Module* module, uint8_t index);

  aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
  aErr write(uint8_t address, uint8_t length, const uint8_t* data);
  aErr setPullup(bool enable);
  aErr setSpeed(uint8_t speed);
  aErr getSpeed(uint8_t* speed) const;

 private:
  aErr Exchange(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t* reply,
                uint8_t* reply_length);

  uint8_t speed_ = 0;
};

}  // namespace Helmspire
}  // namespace Tolvenar
