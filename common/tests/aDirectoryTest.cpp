/*
 * Exercises the directory helpers on real paths inside a per-test temporary directory: existence
 * checks, recursive creation with a mode, home, working and executable paths cut to the caller's
 * buffer, listing through a callback, deletion, and path joining. Each test builds its own tree,
 * so the tests share no state apart from the process umask, which one test changes and then
 * restores.
 */
#include "aDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <algorithm>
#include <cstring>
#include <cstdint>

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
  // Only directories count: a plain file, a missing path and null all give false.
  EXPECT_FALSE(aDirectory_Exists(nullptr));
}

TEST(aDirectory, EnsureCreatesParentsWithMode) {
  TempDir temp;
  // With the umask cleared, the 0750 passed in reaches the disk unmasked and can be compared
  // exactly; the old mask is restored straight after.
  const mode_t saved = umask(0);
  const fs::path deep = temp.path() / "a" / "b" / "c";
  EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0750), aErrNone);
  umask(saved);
  EXPECT_TRUE(fs::is_directory(deep));
  struct stat st;
  ASSERT_EQ(stat((temp.path() / "a").c_str(), &st), 0);
  // The intermediate directory "a" gets the requested mode too, not just the last one.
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
  // A file in the way, whether at the end of the path or partway along it, gives aErrPermission,
  // as do an empty path and null.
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
  // A three-byte buffer keeps the first two characters and still reports success.
  EXPECT_EQ(std::string(small), std::string(full).substr(0, 2));
  EXPECT_EQ(aDirectory_GetHomeDirectory(nullptr, 10), aErrParam);
  EXPECT_EQ(aDirectory_GetHomeDirectory(full, 0), aErrParam);
}

struct Listing {
  std::vector<std::string> names;
  size_t stop_after = SIZE_MAX;
};

// Records each entry as its last path component, a trailing slash for directories, then a colon
// and the size; returning false once stop_after names are held asks the listing to stop.
bool collect(const aDirectoryListData* entry, void* context) {
  Listing* listing = static_cast<Listing*>(context);
  std::string path(entry->path);
  listing->names.push_back(path.substr(path.rfind('/') + 1) + (entry->isDirectory ? "/" : "") +
                           ":" + std::to_string(entry->size));
  return listing->names.size() < listing->stop_after;
}

TEST(aDirectory, ListEveryEntry) {
  TempDir temp;
  std::ofstream(temp.path() / "three") << "abc";
  fs::create_directory(temp.path() / "sub");
  Listing listing;
  EXPECT_EQ(aDirectory_List(temp.str().c_str(), collect, &listing), aErrNone);
  // Entry order is not fixed, so names are sorted; "../" sorts before "./" because '.' is below
  // '/'.
  std::sort(listing.names.begin(), listing.names.end());
  ASSERT_EQ(listing.names.size(), 4u);
  // Directory sizes vary, so the ".", ".." and "sub" entries are checked only up to their slash.
  EXPECT_EQ(listing.names[0].substr(0, 3), "../");
  EXPECT_EQ(listing.names[1].substr(0, 2), "./");
  EXPECT_EQ(listing.names[2].substr(0, 4), "sub/");
  EXPECT_EQ(listing.names[3], "three:3");

  Listing stopped;
  stopped.stop_after = 1;
  EXPECT_EQ(aDirectory_List(temp.str().c_str(), collect, &stopped), aErrNone);
  EXPECT_EQ(stopped.names.size(), 1u);
  // Listing a plain file gives aErrNotFound.
  EXPECT_EQ(aDirectory_List((temp.path() / "three").c_str(), collect, &stopped), aErrNotFound);
}

TEST(aDirectory, DeleteAndDeleteTree) {
  TempDir temp;
  const fs::path tree = temp.path() / "tree";
  fs::create_directories(tree / "a" / "b");
  std::ofstream(tree / "a" / "b" / "f") << "x";
  std::ofstream(tree / "g") << "x";
  // A link to a directory outside the tree is removed, not followed.
  fs::create_directory(temp.path() / "outside");
  std::ofstream(temp.path() / "outside" / "keep") << "x";
  fs::create_directory_symlink(temp.path() / "outside", tree / "link");

  // Delete removes only an empty directory and also fails with aErrUnknown on a plain file;
  // DeleteTree removes everything and gives aErrNotFound once the tree is gone.
  EXPECT_EQ(aDirectory_Delete(tree.c_str()), aErrUnknown);  // not empty
  EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNone);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(temp.path() / "outside" / "keep"));
  EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNotFound);
  EXPECT_EQ(aDirectory_Delete((temp.path() / "outside" / "keep").c_str()), aErrUnknown);
  fs::remove(temp.path() / "outside" / "keep");
  EXPECT_EQ(aDirectory_Delete((temp.path() / "outside").c_str()), aErrNone);
}

TEST(aDirectory, WorkingDirectoryAndExecutable) {
  char buffer[4096];
  ASSERT_EQ(aDirectory_CWD(buffer, sizeof buffer), aErrNone);
  EXPECT_EQ(fs::path(buffer), fs::current_path());
  char tiny[2];
  // Unlike the home and executable paths, the working directory is not cut down: a buffer too
  // small gives aErrParam.
  EXPECT_EQ(aDirectory_CWD(tiny, sizeof tiny), aErrParam);
  ASSERT_EQ(aDirectory_ExecutableFilePath(buffer, sizeof buffer), aErrNone);
  EXPECT_EQ(fs::path(buffer).filename(), "common_tests");
  char cut[6];
  ASSERT_EQ(aDirectory_ExecutableFilePath(cut, sizeof cut), aErrNone);
  // A six-byte buffer keeps five characters of the executable path.
  EXPECT_EQ(std::string(cut), std::string(buffer).substr(0, 5));
}

// A separator goes in only when neither side has one, so "a/" and "/b" keep both slashes, and an
// empty first part still yields a leading slash. On any failure the destination is left as it was,
// which the "untouched" text shows.
TEST(aDirectory, BuildPathJoinsWithOneSeparator) {
  const struct {
    size_t size;
    std::vector<const char*> parts;  // first, then the further parts
    aErr result;
    const char* path;
  } cases[] = {
      {32, {"a/", "b"}, aErrNone, "a/b"},
      {32, {"a", "/b"}, aErrNone, "a/b"},
      {32, {"a", "b", "c"}, aErrNone, "a/b/c"},
      {32, {"a/", "/b"}, aErrNone, "a//b"},
      {32, {"", "b"}, aErrNone, "/b"},
      {4, {"abc"}, aErrOverrun, nullptr},
      {5, {"abc"}, aErrNone, "abc"},
      // With a separator going in, four bytes are kept spare.
      {10, {"ab", "xyz"}, aErrOverrun, nullptr},
      {10, {"ab", "xy"}, aErrNone, "ab/xy"},
      {10, {"ab/", "xyzuvw"}, aErrOverrun, nullptr},
      {10, {"ab/", "xyzuv"}, aErrNone, "ab/xyzuv"},
  };
  for (const auto& c : cases) {
    char dst[64] = "untouched";
    // Unused slots stay null, so the first missing part ends the argument list.
    const char* p[10] = {};
    for (size_t i = 0; i < c.parts.size(); ++i) p[i] = c.parts[i];
    EXPECT_EQ(aDirectory_BuildPath(dst, c.size, p[0], p[1], p[2], nullptr), c.result) << c.parts[0];
    EXPECT_STREQ(dst, c.path ? c.path : "untouched") << c.parts[0];
  }
  char dst[64] = "x";
  EXPECT_EQ(aDirectory_BuildPath(nullptr, 8, "a", nullptr), aErrParam);
  // The destination may not also be one of the parts, whether as the first or a later argument.
  EXPECT_EQ(aDirectory_BuildPath(dst, sizeof dst, "a", dst, nullptr), aErrParam);
  EXPECT_EQ(aDirectory_BuildPath(dst, sizeof dst, dst, "a", nullptr), aErrParam);
  EXPECT_EQ(aDirectory_BuildPath(dst, sizeof dst, "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                 nullptr),
            aErrNone);
  EXPECT_STREQ(dst, "0/1/2/3/4/5/6/7/8/9");
  // Ten parts are accepted; an eleventh gives aErrParam.
  EXPECT_EQ(aDirectory_BuildPath(dst, sizeof dst, "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                 "10", nullptr),
            aErrParam);
  // JoinPath is the two-part form with the same single-separator rule.
  EXPECT_EQ(aDirectory_JoinPath(dst, sizeof dst, "left", "right"), aErrNone);
  EXPECT_STREQ(dst, "left/right");
}

}  // namespace
