#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "aError.h"

// Directory services of the platform layer. Paths use "/" as separator.
#define aDIR_PATH_SEP "/"

// True when a path is given, exists and is a directory.
bool aDirectory_Exists(const char* path);

// Creates every missing directory along `path`, parents first, with `mode`.
// An existing directory is not an error; aErrPermission when any creation
// fails (including a path component that exists as a file).
aErr aDirectory_Ensure(const char* path, mode_t mode);

// The current user's home directory from the user database, or $HOME when
// the user has no entry, or "." when neither is known. At most `size` bytes
// are written, always terminated. Always aErrNone unless `buffer` is null or
// `size` is 0 (aErrParam).
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size);

// One entry handed to a listing callback.
struct aDirectoryListData {
  const char* path;  // full path of the entry
  uint32_t size;     // low 32 bits of its size in bytes
  bool isDirectory;
};
// Returns false to stop the listing.
typedef bool (*aDirectoryListCallback)(const aDirectoryListData* entry, void* context);

// Calls `callback` for every entry that can be examined, "." and ".."
// included, in the order the system lists them. aErrNotFound when the
// directory cannot be opened.
aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* context);
// Removes an empty directory; aErrUnknown on failure.
aErr aDirectory_Delete(const char* path);
// Removes a directory and everything below it (symbolic links are removed,
// not followed). Stops at the first entry that cannot be removed.
aErr aDirectory_DeleteTree(const char* path);
// aErrParam when the directory cannot be obtained or does not fit.
aErr aDirectory_CWD(char* buffer, size_t size);
// The running program's path, cut to size - 1 characters; aErrRead on failure.
aErr aDirectory_ExecutableFilePath(char* buffer, size_t size);

// Joins `first` and up to 9 further parts (the list ends with a null) into
// `dst`, putting "/" between two parts only when neither side has one.
// aErrParam when `dst` is null, is one of the parts, or more than 9 further
// parts are given; aErrOverrun when the result does not fit. `dst` is left
// as it was on failure.
aErr aDirectory_BuildPath(char* dst, size_t size, const char* first, ...)
    __attribute__((sentinel));
aErr aDirectory_JoinPath(char* dst, size_t size, const char* a, const char* b);
