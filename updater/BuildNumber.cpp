/*
 * Parses a build number from text that must be decimal digits only and fit in 32 bits; the
 * converting variant also logs a failure.
 */
#include "BuildNumber.h"

#include "Log.h"

bool ParseBuildNumber(const std::string& text, uint32_t* build) {
  // Ten digits is the most a 32-bit value can need, so the 64-bit sum cannot overflow;
  // "4294967296" passes this check and is then refused below.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  *build = static_cast<uint32_t>(value);
  return true;
}

bool ConvertBuildNumber(const std::string& text, uint32_t* build) {
  if (ParseBuildNumber(text, build)) return true;
  Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
  return false;
}

