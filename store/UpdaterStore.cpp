/*
 * Keeps a firmware cache on disk: a base directory with one subdirectory per module, each turned
 * into an UpdaterStoreItem whose constructor loads that directory's settings file. The constructor
 * makes sure the base exists, then removes leftover replacement files from the base and from each
 * directory directly below it. AddDevice creates the module directory; FindDevice walks the base
 * listing with a callback that keeps an exact name and the first partial match; FindLocalBuilds
 * finds the module this way and then lists its directory into the caller's vector. Each walk goes
 * through aDirectory_List with a small context struct that the callback casts back; a callback
 * returns false to end the listing early.
 */
#include "UpdaterStore.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

#include "BuildPath.h"
#include "Log.h"
#include "aDirectory.h"
#include "aFile.h"
#include "aSerialNumber.h"

namespace {

// Owner may read, write and enter; group and others may read and enter.
constexpr mode_t kDirectoryMode = 0755;

// Only a path that stat cannot see is created. An existing non-directory is refused rather than
// replaced, and a failure from aDirectory_Ensure becomes a runtime_error that carries the numeric
// error code.
void ensure_directory(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const aErr err = aDirectory_Ensure(path.c_str(), kDirectoryMode);
    if (err != aErrNone)
      throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                               std::to_string(err));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
  } else if (!S_ISDIR(st.st_mode)) {
    throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  } else {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
  }
}

// rfind gives npos when there is no slash, and npos + 1 wraps to 0, so the whole string is kept:
// "a/b/c" gives "c", "abc" gives "abc".
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// text points at the caller's string, which must outlive the listing. exact receives the full path
// of a name equal to text; first_containing receives the full path of the first name, in listing
// order, that merely contains it.
struct DeviceSearch {
  const std::string* text;
  std::string exact;
  std::string first_containing;
};

bool search_entry(const aDirectoryListData* entry, void* context) {
  DeviceSearch* search = static_cast<DeviceSearch*>(context);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
           entry->isDirectory, static_cast<int>(entry->size), search->text->c_str());
  const std::string name = name_of(entry->path);
  // Without this skip, a search text of "." or ".." would match the directory's own entries.
  if (name == "." || name == "..") return true;
  if (name == *search->text) {
    search->exact = entry->path;
    // Returning false stops the listing, so an exact name found late still beats any partial match
    // seen earlier.
    return false;
  }
  // Only the first partial match is kept; later ones never overwrite it.
  if (search->first_containing.empty() && name.find(*search->text) != std::string::npos)
    search->first_containing = entry->path;
  return true;
}

// A path that cannot be stat'ed counts as not a directory.
bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct BuildListing {
  const std::string* directory;
  std::vector<UpdaterStoreItem>* items;
};

bool collect_build(const aDirectoryListData* entry, void* context) {
  BuildListing* listing = static_cast<BuildListing*>(context);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, entry->isDirectory,
           static_cast<int>(entry->size));
  const std::string name = name_of(entry->path);
  // Skips the settings file, hidden files and leftover replacement files, which all start with a
  // dot.
  if (name.empty() || name[0] == '.') return true;
  // Each item gets the listed directory, so constructing it loads directory/name/.settings for
  // that entry.
  listing->items->emplace_back(*listing->directory, name,
                               entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
  return true;
}

// Applied to every directory directly under the base, so the sweep reaches one level down only.
bool remove_stale_replacements(const aDirectoryListData* entry, void*) {
  if (entry->isDirectory) aFile_RemoveStaleReplacements(entry->path);
  return true;
}

}  // namespace


// Saves that a crash interrupted leave hidden files behind; they go when
// the store is opened.
UpdaterStore::UpdaterStore(const std::string& base) : base_(base) {
  // The base must exist before it can be swept and listed; an exception here leaves no object.
  ensure_directory(base_);
  aFile_RemoveStaleReplacements(base_.c_str());
  aDirectory_List(base_.c_str(), remove_stale_replacements, nullptr);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) const {
  return AddDevice(aSerialNumber_Text(serial));
}

// The directory is ensured first so that the item's constructor finds it when it loads the
// settings file.
UpdaterStoreItem UpdaterStore::AddDevice(const std::string& serial_text) const {
  ensure_directory(BuildPath(base_.c_str(), serial_text.c_str(), nullptr));
  return UpdaterStoreItem(base_, serial_text, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) const {
  return FindDevice(aSerialNumber_Text(serial), item);
}

bool UpdaterStore::FindDevice(const std::string& serial_text, UpdaterStoreItem* item) const {
  // An exact name wins over names that merely contain the serial text
  // (001A2B3C over 001A2B3C.old), whatever order the system lists them in.
  DeviceSearch search{&serial_text, {}, {}};
  aDirectory_List(base_.c_str(), search_entry, &search);
  // The exact hit wins; otherwise the partial one. An empty result means neither was seen.
  const std::string& match = search.exact.empty() ? search.first_containing : search.exact;
  const bool found = !match.empty();
  // When nothing matches, `item` is left exactly as the caller passed it.
  if (found && item) {
    // Splits the full path at its last slash: ".../updater/001A2B3C-old" gives directory
    // ".../updater" and name "001A2B3C-old".
    const size_t slash = match.rfind('/');
    *item = UpdaterStoreItem(match.substr(0, slash), match.substr(slash + 1),
                             is_directory(match) ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
  }
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found",
           serial_text.c_str());
  return found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const {
  UpdaterStoreItem device;
  // A module with no directory has no builds; this is not treated as an error, and `items` is left
  // untouched.
  if (!FindDevice(serial, &device)) return true;
  const std::string directory = BuildPath(device.directory.c_str(), device.name.c_str(), nullptr);
  BuildListing listing{&directory, &items};
  aDirectory_List(directory.c_str(), collect_build, &listing);
  return true;
}
