#pragma once

#include <cstdint>

// A chip's 128-bit unique identifier as its boot loader reports it, word 0
// first. Callers create it zeroed.
struct Fingerprint {
  uint32_t words[4] = {0, 0, 0, 0};
};
