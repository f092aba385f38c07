#pragma once

#include <cstdint>
#include <map>
#include <string>

// A settings file of KEY=value lines, held as a map ordered by key. It
// remembers the file it came from, notices changes, and stamps the file
// with its creation and last-update times.
class KeyValueStore {
 public:
  static const char* const DEFAULT_FILENAME;
  static const char* const KEY_CREATED_TIME;
  static const char* const KEY_UPDATED_TIME;

  KeyValueStore() = default;
  // Loads `path` when given.
  explicit KeyValueStore(const char* path);

  // Merges the file's entries over the current ones; a file that cannot be
  // opened is created with a creation time stamp.
  void Load(const std::string& path);
  // Writes every entry (with an update time stamp when something changed)
  // to `path`, or to the path of the last load or save. False when the file
  // cannot be written.
  bool Save(const char* path = nullptr);

  // The value, or null when the key is absent; never inserts.
  const std::string* operator[](const std::string& key) const;

  // Typed getters: the default when the key is absent or its value empty.
  // An absent key is added with an empty value (without marking a change).
  int32_t GetInt(const std::string& key, int32_t fallback);
  uint32_t GetHex(const std::string& key, uint32_t fallback);
  bool GetBOOL(const std::string& key, bool fallback);
  double GetDouble(const std::string& key, double fallback);
  // The stored value, even an empty one; the default otherwise. No insert.
  std::string GetString(const std::string& key, const char* fallback = nullptr) const;

  bool Add(const std::string& key, const char* value);
  bool Add(const std::string& key, const std::string& value);
  bool Add(const std::string& key, int32_t value);
  bool Add(const std::string& key, double value);
  bool AddHex(const std::string& key, uint32_t value);
  // Copies every entry of `other` over this store's.
  bool Add(const KeyValueStore& other);
  bool Clear();

  const std::string& Path() const { return path_; }
  bool Modified() const { return modified_; }
  const std::map<std::string, std::string>& Entries() const { return entries_; }

  // The current local time as ctime writes it, without the line feed.
  static std::string TimeStamp();

 private:
  void ParseLine(const std::string& line);
  const std::string* NonEmptyValue(const std::string& key);

  std::string path_;
  std::map<std::string, std::string> entries_;
  bool modified_ = false;
};
