#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

// The serial transport's functions, shared with the packetized stream that
// wraps it.
aErr serial_open(const char* path, int baudIndex, int parity, int dataBits, int stopBits,
                 void** reference);
aErr serial_get(uint8_t* byte, void* reference);
aErr serial_put(uint8_t byte, void* reference);
aErr serial_write(const uint8_t* bytes, size_t length, void* reference);
aErr serial_wait(void* reference, int ms);
aErr serial_delete(void* reference);
