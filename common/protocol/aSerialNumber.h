#pragma once

// Serial numbers are written as exactly eight upper-case hexadecimal digits
// ("%08X") wherever they appear: messages, directory names, server
// requests, USB descriptors, kernel-driver nodes.
#include <cstdint>
#include <cstdio>
#include <string>

inline std::string aSerialNumber_Text(uint32_t serial) {
  char text[9];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}
