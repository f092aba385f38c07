/*
 * Wraps POSIX directory calls behind aErr results: existence checks, recursive creation and
 * deletion, listing through a callback, and lookups of the home, working and executable paths.
 * Path joining collects the variadic parts first and builds the result in a std::string, copying
 * into the caller's buffer only when every part has fit.
 */
#include "aDirectory.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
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
  // Starting the search at index 1 skips the leading slash of an absolute path: for "/a/b" the
  // loop creates "/a" and the final step "/a/b"; with a trailing slash the last component is made
  // inside the loop.
  for (size_t pos = full.find('/', 1); pos != std::string::npos;
       pos = full.find('/', pos + 1)) {
    if (full[pos - 1] == '/') continue;  // doubled separator
    if (!sMakeOne(full.substr(0, pos), mode)) return aErrPermission;
  }
  if (full.back() != '/' && !sMakeOne(full, mode)) return aErrPermission;
  return aErrNone;
}

static bool sCopyOut(char* buffer, size_t size, const char* text) {
  if (!text) return false;
  // Copies at most size − 1 bytes and terminates, so a longer text is cut short rather than
  // refused.
  strncpy(buffer, text, size - 1);
  buffer[size - 1] = '\0';
  return true;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size) {
  if (!buffer || size == 0) return aErrParam;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit, in which case a 16384-byte scratch buffer holds the passwd
  // strings.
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

aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* context) {
  DIR* directory = path ? opendir(path) : nullptr;
  if (!directory) return aErrNotFound;
  std::string full;
  for (dirent* entry = readdir(directory); entry; entry = readdir(directory)) {
    full = std::string(path);
    if (!full.ends_with('/')) full += '/';
    full += entry->d_name;
    struct stat st;
    // stat follows links, and entries it cannot examine are skipped without reaching the callback.
    if (stat(full.c_str(), &st) != 0) continue;
    const aDirectoryListData data{full.c_str(), static_cast<uint32_t>(st.st_size),
                                  S_ISDIR(st.st_mode)};
    if (callback && !callback(&data, context)) break;
  }
  closedir(directory);
  return aErrNone;
}

aErr aDirectory_Delete(const char* path) {
  return (path && rmdir(path) == 0) ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path) {
  DIR* directory = path ? opendir(path) : nullptr;
  if (!directory) return aErrNotFound;
  for (dirent* entry = readdir(directory); entry; entry = readdir(directory)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    std::string full(path);
    if (!full.ends_with('/')) full += '/';
    full += entry->d_name;
    struct stat st;
    // lstat: a link to a directory elsewhere is removed, never walked into.
    if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A subdirectory left non-empty makes the final rmdir of this directory fail, which surfaces
      // as aErrUnknown.
      aDirectory_DeleteTree(full.c_str());
      continue;
    }
    if (unlink(full.c_str()) != 0) {
      perror("aDirectory_DeleteTree");
      printf("---error unlink-ing file [%s]\n", full.c_str());
      break;
    }
  }
  closedir(directory);
  return aDirectory_Delete(path);
}

aErr aDirectory_CWD(char* buffer, size_t size) {
  return (buffer && size > 0 && getcwd(buffer, size)) ? aErrNone : aErrParam;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size) {
  if (!buffer || size == 0) return aErrRead;
  // readlink does not terminate its output, so one byte is held back for the terminator; a longer
  // path is cut without error.
  const ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
  if (length < 0) return aErrRead;
  buffer[length] = '\0';
  return aErrNone;
}

namespace {

constexpr int kMaxFurtherParts = 9;

aErr build_path(char* dst, size_t size, const char* first, const std::vector<const char*>& rest) {
  // dst may not be any input pointer, so the final copy never overlaps text it reads.
  if (!dst || dst == first) return aErrParam;
  for (const char* part : rest)
    if (part == dst) return aErrParam;
  if (!first || size == 0 || strlen(first) >= size - 1) return aErrOverrun;
  std::string path(first);
  for (const char* part : rest) {
    const bool separate = !path.ends_with('/') && part[0] != '/';
    // The room rule keeps four bytes spare whenever a separator goes in.
    const int64_t room = static_cast<int64_t>(size) - static_cast<int64_t>(path.size()) -
                         (separate ? 5 : 1);
    // With size 20, path "abc" and part "de" needing a separator leave room 20 − 3 − 5 = 12, so
    // "de" fits and gives "abc/de"; without a separator room is size − length − 1.
    if (static_cast<int64_t>(strlen(part)) >= room) return aErrOverrun;
    if (separate) path += '/';
    path += part;
  }
  // Reached only after every part fit, so dst is untouched on failure.
  memcpy(dst, path.c_str(), path.size() + 1);
  return aErrNone;
}

}  // namespace

aErr aDirectory_BuildPath(char* dst, size_t size, const char* first, ...) {
  std::vector<const char*> rest;
  va_list parts;
  va_start(parts, first);
  for (const char* part = va_arg(parts, const char*); part; part = va_arg(parts, const char*)) {
    // A tenth further part fails before anything is joined.
    if (static_cast<int>(rest.size()) == kMaxFurtherParts) {
      va_end(parts);
      return aErrParam;
    }
    rest.push_back(part);
  }
  va_end(parts);
  return build_path(dst, size, first, rest);
}

aErr aDirectory_JoinPath(char* dst, size_t size, const char* a, const char* b) {
  return aDirectory_BuildPath(dst, size, a, b, nullptr);
}
