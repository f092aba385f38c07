#pragma once

#include <cstdint>
#include <string>

// A build number given as text: decimal digits only, within 32 bits. On
// failure `*build` is left alone.
bool ParseBuildNumber(const std::string& text, uint32_t* build);

// As above, logging "Error: Could not convert %s to int." when it fails.
bool ConvertBuildNumber(const std::string& text, uint32_t* build);

