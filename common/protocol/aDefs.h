#pragma once

#include <cstdint>

// Display name of a module's model code (system option 8); "Unknown" for a
// code without an entry. Firmware files name their model with a text that
// begins with this name.
const char* aDefs_GetModelName(uint32_t model);
