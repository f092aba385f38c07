// Arbitrary settings-file content: whatever loads must save and load back
// to the same entries.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "KeyValueStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once per process and reused for every input; the /proc/self/fd path lets KeyValueStore
  // open the bytes by name.
  static const int fd = memfd_create("settings", 0);
  static char input[64];
  snprintf(input, sizeof input, "/proc/self/fd/%d", fd);
  // Removed when the fuzzer exits.
  static const struct Scratch {
    // The process id in the name keeps fuzzer processes running side by side from sharing one
    // file.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("settings-fuzz-" + std::to_string(getpid())))
                           .string();
    ~Scratch() { std::remove(path.c_str()); }
  } scratch;
  const std::string& saved = scratch.path;
  // Truncating first keeps the tail of a longer earlier input from following a shorter one.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  KeyValueStore loaded(input);
  // Saving a copy leaves the entries compared below exactly as the load produced them.
  KeyValueStore copy = loaded;
  copy.Save(saved.c_str());
  const KeyValueStore reloaded(saved.c_str());
  if (reloaded.Entries() != loaded.Entries()) abort();
  return 0;
}
