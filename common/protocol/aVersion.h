#pragma once

#include <cstddef>
#include <cstdint>

// Packed 32-bit version words. Legacy: major 4 bits, minor 4 bits, patch
// 24 bits. Current: 0x2F, major, minor, patch bytes.
uint32_t aVersion_Pack(uint32_t major, uint32_t minor, uint32_t patch);
bool aVersion_IsLegacyFormat(uint32_t version);
uint32_t aVersion_ParseMajor(uint32_t version);
uint32_t aVersion_ParseMinor(uint32_t version);
uint32_t aVersion_ParsePatch(uint32_t version);
// "%d.%d.%d" into `buffer`; returns snprintf's result.
int aVersion_ParseString(uint32_t version, char* buffer, size_t size);

// The library's own version.
uint32_t aVersion_GetMajor();
uint32_t aVersion_GetMinor();
uint32_t aVersion_GetPatch();
const char* aVersion_GetString();

// True when a1.b1.c1 >= a2.b2.c2, each part compared as an unsigned byte.
bool aVersion_IsAtLeastCompare(uint8_t a1, uint8_t b1, uint8_t c1, uint8_t a2, uint8_t b2,
                               uint8_t c2);
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

bool aVersion_HasFeature(const char* name);
// "NAME - description" per feature, one per line; release with
// aVersion_DestroyFeatureList.
char* aVersion_GetFeatureList();
void aVersion_DestroyFeatureList(char** list);
