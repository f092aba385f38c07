/*
 * Maps the stream's functions onto aFile. An input stream reads one byte per get, an output stream
 * writes single bytes or blocks, and deleting the stream closes the file.
 */
#include "aFile.h"
#include "aStream.h"

namespace {

aErr file_get(uint8_t* byte, void* reference) {
  size_t count = 0;
  return aFile_Read(static_cast<aFile*>(reference), byte, 1, &count);
}

aErr file_put(uint8_t byte, void* reference) {
  size_t count = 0;
  return aFile_Write(static_cast<aFile*>(reference), &byte, 1, &count);
}

aErr file_write(const uint8_t* bytes, size_t length, void* reference) {
  size_t count = 0;
  const aErr err = aFile_Write(static_cast<aFile*>(reference), bytes, length, &count);
  // A write that reports success but stores fewer bytes than asked becomes aErrWrite.
  return (err == aErrNone && count != length) ? aErrWrite : err;
}

aErr file_delete(void* reference) {
  aFile* file = static_cast<aFile*>(reference);
  return aFile_Close(&file);
}

aErr create(const char* path, int mode, aStream** stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  aFile* file = aFile_Open(path, mode);
  if (!file) return aErrResource;
  *stream = mode == aFileModeRead ? aStream_Create(file_get, nullptr, nullptr, file_delete, file)
                                  : aStream_Create(nullptr, file_put, file_write, file_delete, file);
  // If the stream cannot be made, the file is closed again so nothing is left open.
  if (!*stream) {
    aFile_Close(&file);
    return aErrMemory;
  }
  return aErrNone;
}

}  // namespace

aErr aStream_CreateFileInput(const char* path, aStream** stream) {
  return create(path, aFileModeRead, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream) {
  return create(path, aFileModeWrite, stream);
}
