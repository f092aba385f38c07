// helmspire-keys: a certificate pair for a name, and nothing written for
// what is not a name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ProcessRunner.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

// Each case runs the tool in a fresh, empty folder made the working directory, so the relative
// names it writes land there and nothing else does. The old directory is restored before any
// check, so a failing ASSERT below cannot leave the process inside a folder that is about to be
// deleted.
TEST(KeysTool, WritesAPairOnlyForAName) {
  const struct {
    const char* argument;
    int exit_code;
    bool writes;
    const char* says;
  } cases[] = {
      {"--help", 0, false, "usage:"},
      {"-h", 0, false, "usage:"},
      {"-server", 2, false, "usage:"},
      {"", 2, false, "usage:"},
      {"bench-pc", 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    testsupport::TempDir folder;
    const fs::path before = fs::current_path();
    fs::current_path(folder.path());
    const testsupport::ProcessResult r = testsupport::RunProcess({HELMSPIRE_KEYS, c.argument});
    fs::current_path(before);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // An empty expected text is found in any output, since find("") returns 0, so the "bench-pc"
    // case checks only the exit code and the files.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos);
    EXPECT_EQ(!fs::is_empty(folder.path()), c.writes) << "files written";
    if (!c.writes) continue;
    struct stat secret {};
    ASSERT_EQ(stat((folder.path() / "bench-pc_secret").c_str(), &secret), 0);
    // The secret half must be readable and writable by its owner alone, mode 0600.
    EXPECT_EQ(secret.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(folder.path() / "bench-pc"));
  }
}

}  // namespace
