/*
 * Checks that BuildPath joins its parts with "/" exactly as given, even after a trailing slash or
 * before an empty first part, whereas aDirectory_BuildPath does not double a trailing separator.
 */
#include "BuildPath.h"

#include <gtest/gtest.h>

#include "aDirectory.h"

namespace {

TEST(BuildPath, AlwaysInsertsTheSeparator) {
  EXPECT_EQ(BuildPath("a/", "b", nullptr), "a//b");
  EXPECT_EQ(BuildPath("/home/u", ".tolvenar", "updater", nullptr), "/home/u/.tolvenar/updater");
  EXPECT_EQ(BuildPath("only", nullptr), "only");
  EXPECT_EQ(BuildPath("", "x", nullptr), "/x");
  // The platform join does not double the separator.
  char joined[16];
  ASSERT_EQ(aDirectory_BuildPath(joined, sizeof joined, "a/", "b", nullptr), aErrNone);
  EXPECT_STREQ(joined, "a/b");
}

}  // namespace
