#include "UpdaterStoreItem.h"

#include <stdexcept>

#include "BuildPath.h"
#include "Log.h"
#include "aDirectory.h"
#include "aFile.h"

UpdaterStoreItem::UpdaterStoreItem(const std::string& directory_, const std::string& name_,
                                   store_item_t kind_)
    : directory(directory_), name(name_), kind(kind_) {
  settings.Load(BuildPath(directory.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr));
}

aErr UpdaterStoreItem::WriteFile(const std::string& file, const uint8_t* bytes,
                                 size_t count) const {
  if (!bytes) return aErrNotFound;
  const std::string path = BuildPath(directory.c_str(), name.c_str(), file.c_str(), nullptr);
  return aFile_ReplaceContents(path.c_str(), bytes, count);
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& file) const {
  const std::string path = BuildPath(directory.c_str(), name.c_str(), file.c_str(), nullptr);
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
  if (path.substr(path.rfind('/') + 1).find(*search->text) == std::string::npos) return true;
  search->found = true;
  return false;
}

}  // namespace

bool UpdaterStoreItem::FileExists(const std::string& text) const {
  TextSearch search{&text};
  const std::string path = BuildPath(directory.c_str(), name.c_str(), nullptr);
  aDirectory_List(path.c_str(), contains_text, &search);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", search.found ? "Found" : "Not Found",
           text.c_str());
  return search.found;
}
