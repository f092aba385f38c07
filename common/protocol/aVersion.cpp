/*
 * Packs and unpacks 32-bit version words in two layouts, reports the library's own version, and
 * lists its named features. Pack uses the current layout only above 2.14. The Parse functions pick
 * the layout through IsLegacyFormat, so each word decodes by the layout it was packed in.
 */
#include "aVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kLibraryMajor = 2;
constexpr uint32_t kLibraryMinor = 12;
constexpr uint32_t kLibraryPatch = 0;
// The tag's top nibble 2 and next nibble 15 read as legacy 2.15, which IsLegacyFormat rejects, so
// tagged words always take the current path.
constexpr uint32_t kCurrentTag = 0x2F;

struct Feature {
  const char* name;
  const char* description;
};
constexpr Feature FEATURE_TABLE[] = {
    {"VERSION", "Version Query API"},
};

}  // namespace

uint32_t aVersion_Pack(uint32_t major, uint32_t minor, uint32_t patch) {
  major &= 0xFF;
  minor &= 0xFF;
  patch &= 0xFF;
  if (major > 2 || (major == 2 && minor > 14))
    return kCurrentTag << 24 | major << 16 | minor << 8 | patch;
  return major << 28 | (minor & 0xF) << 24 | patch;
}

bool aVersion_IsLegacyFormat(uint32_t version) {
  const uint32_t major = version >> 28;
  const uint32_t minor = (version >> 24) & 0xF;
  return major < 2 || (major == 2 && minor < 15);
}

uint32_t aVersion_ParseMajor(uint32_t version) {
  return aVersion_IsLegacyFormat(version) ? version >> 28 : (version >> 16) & 0xFF;
}

uint32_t aVersion_ParseMinor(uint32_t version) {
  return aVersion_IsLegacyFormat(version) ? (version >> 24) & 0xF : (version >> 8) & 0xFF;
}

uint32_t aVersion_ParsePatch(uint32_t version) {
  // Legacy words give the patch all 24 low bits.
  return aVersion_IsLegacyFormat(version) ? version & 0xFFFFFF : version & 0xFF;
}

int aVersion_ParseString(uint32_t version, char* buffer, size_t size) {
  return snprintf(buffer, size, "%d.%d.%d", static_cast<int>(aVersion_ParseMajor(version)),
                  static_cast<int>(aVersion_ParseMinor(version)),
                  static_cast<int>(aVersion_ParsePatch(version)));
}

uint32_t aVersion_GetMajor() { return kLibraryMajor; }
uint32_t aVersion_GetMinor() { return kLibraryMinor; }
uint32_t aVersion_GetPatch() { return kLibraryPatch; }

const char* aVersion_GetString() {
  // Built once, thread-safely, and handed out for the life of the process.
  static const char* const text = [] {
    static char buffer[15];
    memset(buffer, 0, sizeof buffer);
    // With the constants above this gives "2.12.0".
    snprintf(buffer, sizeof buffer, "%d.%d%s%d", static_cast<int>(kLibraryMajor),
             static_cast<int>(kLibraryMinor), ".", static_cast<int>(kLibraryPatch));
    return buffer;
  }();
  return text;
}

bool aVersion_IsAtLeastCompare(uint8_t a1, uint8_t b1, uint8_t c1, uint8_t a2, uint8_t b2,
                               uint8_t c2) {
  // Parts are compared in order, and the first that differs decides, so 2.12.0 is at least 2.11.99
  // but not at least 2.13.0.
  if (a1 != a2) return a1 > a2;
  if (b1 != b2) return b1 > b2;
  return c1 >= c2;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
  return aVersion_IsAtLeastCompare(kLibraryMajor, kLibraryMinor, kLibraryPatch, major, minor,
                                   patch);
}

bool aVersion_HasFeature(const char* name) {
  if (!name) return false;
  for (const Feature& feature : FEATURE_TABLE)
    if (strcmp(feature.name, name) == 0) return true;
  return false;
}

char* aVersion_GetFeatureList() {
  std::string list;
  for (const Feature& feature : FEATURE_TABLE) {
    if (!list.empty()) list += "\n";
    list += std::string(feature.name) + " - " + feature.description;
  }
  // strdup copies the list into malloc'd memory, which is why aVersion_DestroyFeatureList releases
  // it with free; a failed copy returns null.
  return strdup(list.c_str());
}

void aVersion_DestroyFeatureList(char** list) {
  if (!list) return;
  free(*list);
  *list = nullptr;
}
