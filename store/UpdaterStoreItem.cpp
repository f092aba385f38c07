/*
 * Ties one store entry, given as a directory and a name, to the settings file inside it and to the
 * files kept beside that file. The settings are loaded once, in the constructor. The getters read
 * that in-memory copy, so they show only what was loaded or last recorded. Every write of the
 * record goes through Record: it takes an flock on the module directory, reloads the file, applies
 * the new pairs, saves, and then replaces the in-memory copy. This keeps entries written by
 * another run between this item's load and its save. WriteFile and ReadBirdFile resolve their file
 * inside directory/name.
 */
#include "UpdaterStoreItem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

#include "BuildPath.h"
#include "Log.h"
#include "aDirectory.h"
#include "aFile.h"

namespace {

// The settings keys of a module's record.
constexpr const char* kLatestDownload = "LATEST_DOWNLOAD";
constexpr const char* kLastDownloadDate = "LAST_DOWNLOAD_DATE";
constexpr const char* kLatestTransfer = "LATEST_TRANSFER";
constexpr const char* kLastTransferDate = "LAST_TRANSFER_DATE";
constexpr const char* kBirdExtension = ".bird";

// 200 tries with a 50 000 µs pause between them give a wait of about 10 s before Record gives up.
constexpr int kLockTries = 200;
constexpr useconds_t kLockPauseUs = 50000;  // 10 s in all

// An exclusive advisory lock on the module's directory for as long as it
// lives; the settings file itself is replaced by renaming, so it cannot
// carry the lock.
class DirectoryLock {
 public:
  // If the directory cannot be opened, fd_ is -1, the loop never runs and held() stays false.
  explicit DirectoryLock(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    for (int attempt = 0; fd_ >= 0 && !held_ && attempt < kLockTries; ++attempt) {
      // LOCK_NB makes each try return at once, so the wait is bounded by the loop count rather
      // than blocking forever.
      held_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
      if (!held_) usleep(kLockPauseUs);
    }
  }
  ~DirectoryLock() {
    // Closing the only descriptor releases the flock; the lock is held for exactly as long as the
    // object lives.
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace

// Worked case: 1001 gives "1001.bird".
std::string BuildFileName(uint32_t build) { return std::to_string(build) + kBirdExtension; }

// When ".bird" is absent, find gives npos and substr keeps the whole name. Only the text before
// the first ".bird" is kept, so "x.bird.bak" gives "x".
std::string BuildOfFileName(const std::string& name) { return name.substr(0, name.find(kBirdExtension)); }

UpdaterStoreItem::UpdaterStoreItem(const std::string& directory_, const std::string& name_,
                                   store_item_t kind_)
    : directory(directory_), name(name_), kind(kind_) {
  // settings starts empty, so the load simply fills it from the file.
  settings.Load(SettingsPath());
}

std::string UpdaterStoreItem::SettingsPath() const {
  return BuildPath(directory.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
}

aErr UpdaterStoreItem::WriteFile(const std::string& file, const uint8_t* bytes, size_t count,
                                 int* system_error) const {
  // Null bytes are refused before any path is built or file touched.
  if (!bytes) return aErrNotFound;
  const std::string path = BuildPath(directory.c_str(), name.c_str(), file.c_str(), nullptr);
  return aFile_ReplaceContents(path.c_str(), bytes, count, system_error);
}

bool UpdaterStoreItem::RecordDownload(const std::string& file) {
  // Both keys go into one Record, so the file name and its date are saved together under a single
  // lock.
  return Record({{kLatestDownload, file}, {kLastDownloadDate, KeyValueStore::TimeStamp()}});
}

bool UpdaterStoreItem::RecordTransfer(const std::string& file) {
  return Record({{kLatestTransfer, file}, {kLastTransferDate, KeyValueStore::TimeStamp()}});
}

UpdaterStoreItem::RecordedFile UpdaterStoreItem::LastDownload() const {
  // GetString is const and never inserts a key, unlike GetInt below.
  return {settings.GetString(kLatestDownload, ""), settings.GetString(kLastDownloadDate, "")};
}

UpdaterStoreItem::RecordedFile UpdaterStoreItem::LastTransfer() const {
  return {settings.GetString(kLatestTransfer, ""), settings.GetString(kLastTransferDate, "")};
}

std::string UpdaterStoreItem::LatestDownloadFile() const { return settings.GetString(kLatestDownload, ""); }

// "1001.bird" reads as 1001; anything without a positive number as 0.
uint32_t UpdaterStoreItem::LatestDownload() {
  // GetInt takes the leading number of the value, so "1001.bird" gives 1001. It adds an absent key
  // with an empty value to the in-memory settings, which is why this method is not const.
  const int32_t build = settings.GetInt(kLatestDownload, 0);
  // Zero and negative values both read as 0, so 0 means "no build".
  return build > 0 ? static_cast<uint32_t>(build) : 0;
}

uint32_t UpdaterStoreItem::LatestTransfer() {
  const int32_t build = settings.GetInt(kLatestTransfer, 0);
  return build > 0 ? static_cast<uint32_t>(build) : 0;
}

bool UpdaterStoreItem::Record(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The lock object lives until the method returns, so it covers both the reload and the save.
  const DirectoryLock lock(BuildPath(directory.c_str(), name.c_str(), nullptr));
  KeyValueStore current;
  // Without the lock nothing is loaded and nothing is saved; only the new entries end up in
  // settings.
  if (lock.held()) current.Load(SettingsPath());
  for (const auto& [key, value] : entries) current.Add(key, value);
  const bool saved = lock.held() && current.Save(SettingsPath().c_str());
  // Assigned even when the save failed, so the item still reflects what was asked to be recorded.
  settings = current;
  return saved;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& file) const {
  const std::string path = BuildPath(directory.c_str(), name.c_str(), file.c_str(), nullptr);
  // Checking first lets a missing or non-BIRD file fail with the path in its message; a file that
  // passes but cannot be loaded fails inside the BirdFile constructor instead.
  if (!BirdFile::VerifyFile(path)) throw std::runtime_error("Invalid bird " + path);
  return BirdFile(path);
}

namespace {

struct TextSearch {
  const std::string* text;
  bool found = false;
};

bool contains_text(const aDirectoryListData* entry, void* context) {
  TextSearch* search = static_cast<TextSearch*>(context);
  const std::string path(entry->path);
  // Only the part after the last slash is matched, and a substring is enough: "234.bi" matches
  // "1234.bird".
  if (path.substr(path.rfind('/') + 1).find(*search->text) == std::string::npos) return true;
  search->found = true;
  // The first hit ends the listing.
  return false;
}

}  // namespace

bool UpdaterStoreItem::FileExists(const std::string& text) const {
  TextSearch search{&text};
  // Searches the entry's own directory, directory/name, not the directory that holds the entry.
  const std::string path = BuildPath(directory.c_str(), name.c_str(), nullptr);
  aDirectory_List(path.c_str(), contains_text, &search);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", search.found ? "Found" : "Not Found",
           text.c_str());
  return search.found;
}
