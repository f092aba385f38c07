#pragma once

#include <sys/types.h>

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
