#pragma once

#include <cstddef>
#include <cstdint>

// CRC-8 with the reflected polynomial 0x8C (x^8 + x^5 + x^4 + 1), initial
// value 0, no final inversion; "abc" gives 0x42, "123456789" 0xA1.
uint8_t crc8_update(uint8_t crc, uint8_t byte);
uint8_t crc8_create(const uint8_t* data, size_t length);
bool crc8_check(const uint8_t* data, size_t length, uint8_t expected);
