// Arbitrary bytes as a BIRD file, loaded through a memory-backed file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "BirdFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The memory file is made once per process and reused for every input; the /proc/self/fd path
  // lets code that opens files by name read these bytes.
  static const int fd = memfd_create("bird", 0);
  static char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // Truncating first keeps the tail of a longer earlier input from following a shorter one.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  BirdFile::VerifyFile(path);
  // A runtime_error from loading or any step is an expected rejection; any other exception escapes
  // and fails the run.
  try {
    BirdFile bird(path);
    bird.GetBuild();
    bird.GetVersion();
    bird.GetSerialNumber();
    bird.ValidateModel("HS-HUB4");
    bird.ReplaceSerialNumber(0x40F5849A);
    const uint32_t key[4] = {1, 2, 3, 4};
    bird.DecodeFirmwareBlocks(key);
    bird.ReplaceVectorChecksum();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
