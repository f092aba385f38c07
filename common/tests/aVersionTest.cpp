/*
 * Checks packing and parsing of 32-bit version words, the library's own version, the ordering of
 * version triples, feature queries, and the error and model name tables. The cases show two
 * layouts. A word whose top byte is below 0x2F is legacy, with major and minor in the two nibbles
 * of that byte and the patch in the low 24 bits. Other words carry major, minor and patch in the
 * three low bytes. Packing uses the legacy layout for 2.14.3 (0x2E000003) and the newer one from
 * 2.15.
 */
#include "aVersion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "aDefs.h"
#include "aError.h"

namespace {

TEST(aVersion, Packing) {
  const struct {
    uint32_t major, minor, patch, packed;
  } cases[] = {
      {2, 15, 3, 0x2F020F03}, {2, 14, 3, 0x2E000003}, {1, 2, 300, 0x1200002C},
      {3, 0, 0, 0x2F030000},  {0, 0, 0, 0x00000000},  {255, 255, 255, 0x2FFFFFFF},
  };
  for (const auto& c : cases)
    EXPECT_EQ(aVersion_Pack(c.major, c.minor, c.patch), c.packed)
        << c.major << "." << c.minor << "." << c.patch;
}

TEST(aVersion, Parsing) {
  const struct {
    uint32_t word;
    bool legacy;
    uint32_t major, minor, patch;
    const char* text;
  } cases[] = {
      {0x2F030102, false, 3, 1, 2, "3.1.2"},
      {0x2C001234, true, 2, 12, 4660, "2.12.4660"},
      {0x2E000003, true, 2, 14, 3, "2.14.3"},
      {0x1FFFFFFF, true, 1, 15, 0xFFFFFF, "1.15.16777215"},
      {0x30010203, false, 1, 2, 3, "1.2.3"},
  };
  // For example, 0x2C001234 has top byte 0x2C, so it parses as major 2, minor 12 and patch 0x1234,
  // which is 4660.
  for (const auto& c : cases) {
    EXPECT_EQ(aVersion_IsLegacyFormat(c.word), c.legacy) << std::hex << c.word;
    EXPECT_EQ(aVersion_ParseMajor(c.word), c.major);
    EXPECT_EQ(aVersion_ParseMinor(c.word), c.minor);
    EXPECT_EQ(aVersion_ParsePatch(c.word), c.patch);
    char text[32];
    EXPECT_EQ(aVersion_ParseString(c.word, text, sizeof text), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(text, c.text);
  }
  char tiny[4];
  // As with snprintf, the return is the full length "3.1.2" needs, which is 5. The four-byte
  // buffer holds only "3.1" and its NUL.
  EXPECT_EQ(aVersion_ParseString(0x2F030102, tiny, sizeof tiny), 5);
  EXPECT_STREQ(tiny, "3.1");
}

TEST(aVersion, LibraryVersion) {
  EXPECT_EQ(aVersion_GetMajor(), 2u);
  EXPECT_EQ(aVersion_GetMinor(), 12u);
  EXPECT_EQ(aVersion_GetPatch(), 0u);
  EXPECT_STREQ(aVersion_GetString(), "2.12.0");
  // EXPECT_EQ on two char pointers compares addresses, so each call returns the same string.
  EXPECT_EQ(aVersion_GetString(), aVersion_GetString());
  EXPECT_TRUE(aVersion_IsAtLeast(2, 12, 0));
  // 2.11.200 is below 2.12.0 because minor is compared before patch.
  EXPECT_TRUE(aVersion_IsAtLeast(2, 11, 200));
  EXPECT_FALSE(aVersion_IsAtLeast(2, 12, 1));
  EXPECT_FALSE(aVersion_IsAtLeast(3, 0, 0));
}

TEST(aVersion, Compare) {
  // True when the first triple is at or above the second, compared by major, then minor, then
  // patch.
  EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 10, 4, 2, 10, 4));
  EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 11, 0, 2, 10, 4));
  EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 10, 3, 2, 10, 4));
  EXPECT_FALSE(aVersion_IsAtLeastCompare(1, 255, 255, 2, 0, 0));
  EXPECT_TRUE(aVersion_IsAtLeastCompare(200, 0, 0, 100, 255, 255));
}

TEST(aVersion, Features) {
  EXPECT_TRUE(aVersion_HasFeature("VERSION"));
  // Feature names must match whole: a prefix does not count, and null is never a feature.
  EXPECT_FALSE(aVersion_HasFeature("VERSIO"));
  EXPECT_FALSE(aVersion_HasFeature(nullptr));
  char* list = aVersion_GetFeatureList();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list, "VERSION - Version Query API");
  // The caller owns the list, and DestroyFeatureList frees it and clears the pointer.
  aVersion_DestroyFeatureList(&list);
  EXPECT_EQ(list, nullptr);
}

TEST(aError, Texts) {
  const struct {
    int code;
    const char* name;
    const char* description;
  } cases[] = {
      {0, "aErrNone", "Success, no error"},
      {11, "aErrNotReady", "Not ready, no bytes available"},
      {27, "aErrShortCommand", "Helmspire command to short"},
      {34, "aErrUnknown", "Unknown error"},
      {35, "aErrUnknown", "Unknown error"},
      {200, "aErrUnknown", "Unknown error"},
      {-1, "aErrUnknown", "Unknown error"},
  };
  // Codes from 34 up, and negative codes, all give the aErrUnknown texts.
  for (const auto& c : cases) {
    EXPECT_STREQ(aError_GetErrorText(c.code), c.name) << c.code;
    EXPECT_STREQ(aError_GetErrorDescription(c.code), c.description) << c.code;
  }
}

TEST(aDefs, ModelNames) {
  EXPECT_STREQ(aDefs_GetModelName(0x09), "HS-ROUTER");
  EXPECT_STREQ(aDefs_GetModelName(0x00), "Unknown");
  EXPECT_STREQ(aDefs_GetModelName(0x23), "Unknown");
  // 0x109 is Unknown even though its low byte 0x09 names a model, so the code is not cut down to a
  // byte.
  EXPECT_STREQ(aDefs_GetModelName(0x109), "Unknown");
  // No name may be a prefix of another: firmware files are matched by prefix.
  for (uint32_t a = 0; a < 256; ++a)
    for (uint32_t b = 0; b < 256; ++b) {
      const std::string name_a = aDefs_GetModelName(a), name_b = aDefs_GetModelName(b);
      if (a == b || name_a == "Unknown" || name_b == "Unknown") continue;
      EXPECT_NE(name_b.rfind(name_a, 0), 0u) << name_a << " prefixes " << name_b;
      // Every known name is also at most 12 characters long.
      EXPECT_LE(name_a.size(), 12u);
    }
}

}  // namespace
