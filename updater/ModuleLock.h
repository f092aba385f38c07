#pragma once

// A module this process is updating: held from connecting to the end of the
// job, so that another run of the tool can say who has the module instead
// of talking over it (a second conversation with a module in the middle of
// an update only confuses both). The lock is a file in the storage
// directory, "in-use-SERIAL.lock", locked with flock and holding the
// holder's process id.
#include <cstdint>
#include <optional>
#include <string>

class ModuleLock {
 public:
  ModuleLock(const std::string& storageDirectory, uint32_t serial);
  ~ModuleLock();
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;

  // Another process holds the module. (A lock file that cannot be made,
  // in a storage directory that cannot be written, holds nobody back.)
  bool Busy() const { return busy_; }

  // Who holds the module, when another process does: "updater, process
  // 1234" (as much as is known); nothing when it is free.
  static std::optional<std::string> Holder(const std::string& storageDirectory, uint32_t serial);

 private:
  int fd_ = -1;
  bool busy_ = false;
};
