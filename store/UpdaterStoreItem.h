#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "aError.h"

enum store_item_t { STORE_ITEM_FILE = 0, STORE_ITEM_DIRECTORY = 1, STORE_ITEM_NONE = 2 };

// A module's stored firmware file: 1001 -> "1001.bird".
std::string BuildFileName(uint32_t build);
// The build a stored file's name stands for: "1001.bird" -> "1001" (a name
// without ".bird" stands for itself).
std::string BuildOfFileName(const std::string& name);

// One entry of the local firmware store (a module's directory, or a file in
// it) with that entry's settings file. A plain value.
class UpdaterStoreItem {
 public:
  UpdaterStoreItem() = default;
  // Loads directory/name/.settings (creating it when missing).
  UpdaterStoreItem(const std::string& directory, const std::string& name, store_item_t kind);

  bool IsValid() const { return !directory.empty() && !name.empty(); }
  // Replaces directory/name/file with the bytes. aErrNotFound for null bytes
  // or a file that cannot be written; the old file stays whole on failure,
  // and the system's error number goes to `system_error` when given.
  aErr WriteFile(const std::string& file, const uint8_t* bytes, size_t count,
                 int* system_error = nullptr) const;
  // What the module's settings record: the file last downloaded into the
  // store and the file last transferred to the module, each with its date.
  // False when the record could not be saved.
  bool RecordDownload(const std::string& file);
  bool RecordTransfer(const std::string& file);
  // A recorded file with the time stamp it was recorded at; both empty when
  // nothing was recorded.
  struct RecordedFile {
    std::string file;
    std::string date;
  };
  RecordedFile LastDownload() const;
  RecordedFile LastTransfer() const;
  // The file last downloaded, as recorded (empty when none).
  std::string LatestDownloadFile() const;
  // The build numbers of those files, or 0.
  uint32_t LatestDownload();
  uint32_t LatestTransfer();
  // Sets the entries in the settings file as it stands on disk now, under a
  // lock that other runs on the same module honour, so that nothing another
  // run recorded meanwhile is lost. False when the record could not be
  // saved; `settings` then still holds the entries.
  bool Record(const std::vector<std::pair<std::string, std::string>>& entries);
  std::string SettingsPath() const;
  // Raises std::runtime_error "Invalid bird PATH" for a missing or non-BIRD
  // file and "Failed to load bird data" for one that does not load.
  BirdFile ReadBirdFile(const std::string& file) const;
  // True when an entry of directory/name contains `text`.
  bool FileExists(const std::string& text) const;

  std::string directory;  // the directory holding the entry
  std::string name;       // the entry's own name
  store_item_t kind = STORE_ITEM_NONE;
  KeyValueStore settings;
};
