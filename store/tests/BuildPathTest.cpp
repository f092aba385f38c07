#include "BuildPath.h"

#include <gtest/gtest.h>

namespace {

TEST(BuildPath, AlwaysInsertsTheSeparator) {
  EXPECT_EQ(BuildPath("a/", "b", nullptr), "a//b");
  EXPECT_EQ(BuildPath("/home/u", ".tolvenar", "updater", nullptr), "/home/u/.tolvenar/updater");
  EXPECT_EQ(BuildPath("only", nullptr), "only");
  EXPECT_EQ(BuildPath("", "x", nullptr), "/x");
}

}  // namespace
