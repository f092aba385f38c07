#include "aDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(aDirectory, Exists) {
  TempDir temp;
  std::ofstream(temp.path() / "file") << "x";
  EXPECT_TRUE(aDirectory_Exists(temp.str().c_str()));
  EXPECT_FALSE(aDirectory_Exists((temp.path() / "file").c_str()));
  EXPECT_FALSE(aDirectory_Exists((temp.path() / "missing").c_str()));
  EXPECT_FALSE(aDirectory_Exists(nullptr));
}

TEST(aDirectory, EnsureCreatesParentsWithMode) {
  TempDir temp;
  const mode_t saved = umask(0);
  const fs::path deep = temp.path() / "a" / "b" / "c";
  EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0750), aErrNone);
  umask(saved);
  EXPECT_TRUE(fs::is_directory(deep));
  struct stat st;
  ASSERT_EQ(stat((temp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Already there, doubled and trailing separators.
  EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone);
  const std::string odd = temp.str() + "//x//y/";
  EXPECT_EQ(aDirectory_Ensure(odd.c_str(), 0755), aErrNone);
  EXPECT_TRUE(fs::is_directory(temp.path() / "x" / "y"));
}

TEST(aDirectory, EnsureRefusesAFileInTheWay) {
  TempDir temp;
  std::ofstream(temp.path() / "file") << "x";
  EXPECT_EQ(aDirectory_Ensure((temp.path() / "file").c_str(), 0755), aErrPermission);
  EXPECT_EQ(aDirectory_Ensure((temp.path() / "file" / "below").c_str(), 0755), aErrPermission);
  EXPECT_EQ(aDirectory_Ensure("", 0755), aErrPermission);
  EXPECT_EQ(aDirectory_Ensure(nullptr, 0755), aErrPermission);
}

TEST(aDirectory, HomeDirectoryIsCutToTheBuffer) {
  char full[2048];
  ASSERT_EQ(aDirectory_GetHomeDirectory(full, sizeof full), aErrNone);
  EXPECT_GT(strlen(full), 0u);
  char small[3];
  ASSERT_EQ(aDirectory_GetHomeDirectory(small, sizeof small), aErrNone);
  EXPECT_EQ(std::string(small), std::string(full).substr(0, 2));
  EXPECT_EQ(aDirectory_GetHomeDirectory(nullptr, 10), aErrParam);
  EXPECT_EQ(aDirectory_GetHomeDirectory(full, 0), aErrParam);
}

}  // namespace
