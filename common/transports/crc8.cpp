/*
 * Computes the CRC-8 declared in crc8.h from a 256-entry table built at compile time, so each byte
 * costs one lookup. Create folds bytes starting from 0; check compares that result with an
 * expected value.
 */
#include "crc8.h"

#include <array>

namespace {

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint8_t crc = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kTable = make_table();

}  // namespace

// The running value XORed with the byte indexes the table, which is the update form for a
// reflected CRC.
uint8_t crc8_update(uint8_t crc, uint8_t byte) { return kTable[crc ^ byte]; }

uint8_t crc8_create(const uint8_t* data, size_t length) {
  uint8_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = crc8_update(crc, data[i]);
  return crc;
}

bool crc8_check(const uint8_t* data, size_t length, uint8_t expected) {
  return crc8_create(data, length) == expected;
}
