/*
 * Wraps a stdio stream in a heap record tagged with a fixed value and its open mode. Every
 * operation checks the tag first and the mode where reading or writing is involved, and maps stdio
 * and errno failures onto aErr codes. Append mode opens "ab+" and is the only mode that may both
 * read and write.
 */
#include "aFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstring>
#include <new>

struct aFile {
  FILE* stream;
  int mode;
  uint16_t check;
};

namespace {

constexpr uint16_t kFileTag = 0xFEED;

bool valid(const aFile* file) { return file && file->check == kFileTag; }

bool can_read(const aFile* file) {
  return file->mode == aFileModeRead || file->mode == aFileModeAppend;
}

bool can_write(const aFile* file) {
  return file->mode == aFileModeWrite || file->mode == aFileModeAppend;
}

// Any failure to open for reading is reported as aErrNotFound, whatever errno says.
aErr open_error(int mode, int error) {
  if (mode == aFileModeRead) return aErrNotFound;
  if (error == EACCES) return aErrPermission;
  if (error == EBUSY) return aErrBusy;
  return aErrIO;
}

aFile* fail(aErr* out, aErr error) {
  if (out) *out = error;
  return nullptr;
}

}  // namespace

bool aFile_Exists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aFile* aFile_Open(const char* path, int mode, aErr* error) {
  // The length is measured only when path is non-null, so a null path falls through to aErrParam.
  if (path && strlen(path) > aFILE_MAX_PATH) return fail(error, aErrFileNameLength);
  if (!path || !*path) return fail(error, aErrParam);
  static const char* const kModes[] = {"rb", "wb", "ab+"};
  // The range check comes before kModes is indexed, and it has exactly three entries.
  if (mode < aFileModeRead || mode > aFileModeAppend) return fail(error, aErrMode);
  FILE* stream = fopen(path, kModes[mode]);
  if (!stream) return fail(error, open_error(mode, errno));
  if (mode == aFileModeAppend) fseek(stream, 0, SEEK_END);
  aFile* file = new (std::nothrow) aFile{stream, mode, kFileTag};
  if (!file) {
    fclose(stream);
    return fail(error, aErrMemory);
  }
  if (error) *error = aErrNone;
  return file;
}

aErr aFile_Close(aFile** file) {
  if (!file) return aErrParam;
  aFile* closing = *file;
  *file = nullptr;
  // A record without its tag is not ours to free (it may be freed already).
  if (!valid(closing)) return aErrParam;
  const int result = fclose(closing->stream);
  closing->check = 0;
  delete closing;
  return result == 0 ? aErrNone : aErrIO;
}

aErr aFile_Read(aFile* file, void* buffer, size_t length, size_t* count) {
  if (!valid(file) || (!buffer && length > 0)) return aErrParam;
  if (!can_read(file)) return aErrMode;
  const size_t read = length ? fread(buffer, 1, length, file->stream) : 0;
  if (count) *count = read;
  // A short read still returns aErrNone with the count; only zero bytes for a non-zero request
  // gives aErrEOF, or aErrIO when the stream's error flag is set.
  if (read == 0 && length > 0) return ferror(file->stream) ? aErrIO : aErrEOF;
  return aErrNone;
}

aErr aFile_Write(aFile* file, const void* data, size_t length, size_t* count) {
  if (!valid(file) || (!data && length > 0)) return aErrParam;
  if (!can_write(file)) return aErrMode;
  const size_t written = length ? fwrite(data, 1, length, file->stream) : 0;
  if (count) *count = written;
  // A partial write likewise returns aErrNone; the caller must compare *count with length.
  return (written == 0 && length > 0) ? aErrIO : aErrNone;
}

aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length) {
  if (!valid(file) || !buffer || size < 2) return aErrParam;
  if (!can_read(file)) return aErrMode;
  if (length) *length = 0;
  if (!fgets(buffer, static_cast<int>(size), file->stream))
    return ferror(file->stream) ? aErrIO : aErrEOF;
  const size_t read = strlen(buffer);
  if (length) *length = read;
  // With size 5 and the line "abcdef\n", fgets stores "abcd": four bytes equal size − 1 and the
  // last is no newline, so aErrOverrun, and the next call continues at "e".
  if (read == size - 1 && buffer[read - 1] != '\n') return aErrOverrun;
  return aErrNone;
}

aErr aFile_GetSize(aFile* file, size_t* size) {
  if (!valid(file) || !size) return aErrParam;
  const long position = ftell(file->stream);
  // Finds the size by seeking to the end and reading the position, then seeking back to the saved
  // position.
  if (position < 0 || fseek(file->stream, 0, SEEK_END) != 0) return aErrIO;
  const long end = ftell(file->stream);
  if (fseek(file->stream, position, SEEK_SET) != 0 || end < 0) return aErrIO;
  *size = static_cast<size_t>(end);
  return aErrNone;
}

aErr aFile_Seek(aFile* file, long offset, int origin) {
  if (!valid(file)) return aErrParam;
  size_t size = 0;
  if (aFile_GetSize(file, &size) != aErrNone) return aErrIO;
  long base = 0;
  switch (origin) {
    case aSeekStart: base = 0; break;
    case aSeekCurrent: base = ftell(file->stream); break;
    case aSeekEnd: base = static_cast<long>(size); break;
    default: return aErrParam;
  }
  if (base < 0) return aErrIO;
  const long target = base + offset;
  // Targets past the end are refused: size 100, position 40 and offset 70 from the current
  // position give 110, so aErrRange.
  if (target < 0 || target > static_cast<long>(size)) return aErrRange;
  return fseek(file->stream, target, SEEK_SET) == 0 ? aErrNone : aErrIO;
}

aErr aFile_GetPosition(aFile* file, size_t* position) {
  if (!valid(file) || !position) return aErrParam;
  const long current = ftell(file->stream);
  if (current < 0) return aErrIO;
  *position = static_cast<size_t>(current);
  return aErrNone;
}

aErr aFile_Printf(aFile* file, const char* format, ...) {
  if (!valid(file) || !format) return aErrParam;
  if (!can_write(file)) return aErrMode;
  va_list args;
  va_start(args, format);
  const int result = vfprintf(file->stream, format, args);
  va_end(args);
  return result < 0 ? aErrIO : aErrNone;
}

aErr aFile_SetUnbuffered(aFile* file) {
  if (!valid(file)) return aErrParam;
  // Read-only files and setvbuf failures both report aErrMode.
  if (!can_write(file) || setvbuf(file->stream, nullptr, _IONBF, 0) != 0) return aErrMode;
  return aErrNone;
}

aErr aFile_Delete(const char* path) {
  if (path && strlen(path) > aFILE_MAX_PATH) return aErrFileNameLength;
  if (!path || !*path) return aErrParam;
  if (unlink(path) == 0) return aErrNone;
  if (errno == ENOENT) return aErrNotFound;
  if (errno == EACCES) return aErrPermission;
  return aErrIO;
}
