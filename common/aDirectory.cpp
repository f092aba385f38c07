/*
 * Checks whether a path is a directory, creates a directory path one component at a time with
 * mkdir, and finds the user's home directory. Creation takes components that already exist as
 * directories, including ones another creator made first. The home directory comes from the user
 * database, else $HOME, else ".".
 */
#include "aDirectory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

bool aDirectory_Exists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static bool sMakeOne(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) return true;
  // Lost a race with another creator, or the component was already there:
  // fine as long as what is there is a directory.
  return errno == EEXIST && aDirectory_Exists(path.c_str());
}

aErr aDirectory_Ensure(const char* path, mode_t mode) {
  if (!path || !*path) return aErrPermission;
  if (aDirectory_Exists(path)) return aErrNone;
  const std::string full(path);
  // The search starts at index 1 so that a leading "/" never yields an empty prefix: for "/a/b/c"
  // it makes "/a", then "/a/b", and the final step makes "/a/b/c".
  for (size_t pos = full.find('/', 1); pos != std::string::npos;
       pos = full.find('/', pos + 1)) {
    if (full[pos - 1] == '/') continue;  // doubled separator
    if (!sMakeOne(full.substr(0, pos), mode)) return aErrPermission;
  }
  // A trailing slash means the loop's last prefix was already the whole path.
  if (full.back() != '/' && !sMakeOne(full, mode)) return aErrPermission;
  return aErrNone;
}

static bool sCopyOut(char* buffer, size_t size, const char* text) {
  if (!text) return false;
  strncpy(buffer, text, size - 1);
  buffer[size - 1] = '\0';
  return true;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size) {
  if (!buffer || size == 0) return aErrParam;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit; 16384 bytes are used then.
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) == 0 &&
      found && sCopyOut(buffer, size, found->pw_dir))
    return aErrNone;
  if (sCopyOut(buffer, size, getenv("HOME"))) return aErrNone;
  sCopyOut(buffer, size, ".");
  return aErrNone;
}
