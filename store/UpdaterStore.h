#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UpdaterStoreItem.h"

// The local firmware cache: one directory per module, named by its serial
// number as 8 upper-case hexadecimal digits.
class UpdaterStore {
 public:
  // Ensures the base directory; raises std::runtime_error when it is a file
  // or cannot be created.
  explicit UpdaterStore(const std::string& base);

  const std::string& BasePath() const { return base_; }
  // Ensures base/SSSSSSSS and returns its item (settings loaded).
  UpdaterStoreItem AddDevice(uint32_t serial) const;
  UpdaterStoreItem AddDevice(const std::string& serial_text) const;
  // The module's entry: the one named exactly `serial_text` when present,
  // else the first whose name contains it. Fills `item` when given.
  bool FindDevice(uint32_t serial, UpdaterStoreItem* item = nullptr) const;
  bool FindDevice(const std::string& serial_text, UpdaterStoreItem* item = nullptr) const;
  // Appends every non-hidden entry of the module's directory. Always true.
  bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const;

 private:
  std::string base_;
};

