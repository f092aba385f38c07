#pragma once

#include <cstdint>

// One block of a loaded BIRD file. `data` points into the owning BirdFile's
// content (for loader and firmware blocks it starts at the load-address
// word) and stays valid as long as that BirdFile, or the one it was moved
// into, lives.
struct BirdBlock {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t length = 0;
  uint32_t address = 0;  // load address of loader and firmware blocks
  uint8_t* data = nullptr;
};
