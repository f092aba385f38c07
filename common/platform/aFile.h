#pragma once

#include <cstddef>
#include <cstdio>

#include "aError.h"

// Longest path the file functions accept.
#define aFILE_MAX_PATH 4096

enum aFileMode { aFileModeRead = 0, aFileModeWrite = 1, aFileModeAppend = 2 };
enum aFileOrigin { aSeekStart = 0, aSeekCurrent = 1, aSeekEnd = 2 };

// A stdio file with its mode; valid while its tag holds.
struct aFile;

bool aFile_Exists(const char* path);
// Mode 0 reads ("rb"), 1 writes ("wb"), 2 appends ("ab+", positioned at the
// end). Null on failure, with the reason in the optional `error`.
aFile* aFile_Open(const char* path, int mode, aErr* error = nullptr);
// Closes and frees the file and nulls the caller's pointer.
aErr aFile_Close(aFile** file);
aErr aFile_Read(aFile* file, void* buffer, size_t length, size_t* count);
aErr aFile_Write(aFile* file, const void* data, size_t length, size_t* count);
// One line, newline kept; aErrOverrun when the buffer filled before the
// line ended.
aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length);
aErr aFile_Seek(aFile* file, long offset, int origin);
aErr aFile_GetSize(aFile* file, size_t* size);
aErr aFile_GetPosition(aFile* file, size_t* position);
aErr aFile_Printf(aFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
aErr aFile_SetUnbuffered(aFile* file);
aErr aFile_Delete(const char* path);

// Replaces the whole file at `path` with `length` bytes so that a crash or a
// failure at any point leaves either the old file or the new one, never a
// truncated mix: the bytes go to a new file beside the target, which is
// synced and then renamed over it. An existing target keeps its permission
// bits; a new one gets 0666 less the umask. aErrNotFound when the new file
// cannot be created or put in place, aErrIO when writing or syncing fails;
// the system error number goes to the optional `system_error`. Nothing is
// left behind on failure.
aErr aFile_ReplaceContents(const char* path, const void* data, size_t length,
                           int* system_error = nullptr);
// Removes what replacements interrupted by a crash left in `directory`: the
// new files of processes that no longer run, or that are older than an
// hour. Returns how many went.
int aFile_RemoveStaleReplacements(const char* directory);
