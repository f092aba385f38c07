// Talking to the update server: fetching a build into the local store,
// the build lists and the feature token.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "Base64.h"
#include "BuildPath.h"
#include "BuildNumber.h"
#include "EngineStore.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "SpinnerWait.h"
#include "UpdateServerRequest.h"
#include "Updater.h"

namespace {

namespace fs = std::filesystem;

// Lets a unique_ptr release the decoded bytes with free.
struct FreeDeleter {
  void operator()(unsigned char* bytes) const { free(bytes); }
};

// True only when the server's build list names this build; entries whose text does not convert to
// a number are skipped, and a failed list request counts as not valid.
bool _valid_build(uint32_t serial, uint32_t build, const char* url) {
  UpdateServerRequest::BuildMap builds;
  if (!UpdateServerRequest::GetBuildList(serial, builds, url)) return false;
  for (const auto& entry : builds) {
    uint32_t listed = 0;
    if (ConvertBuildNumber(entry.first, &listed) && listed == build) return true;
  }
  return false;
}

// Every server operation starts by checking that the server answers.
bool server_answers(UpdaterDisplayInterface& display, const char* url) {
  // The ping runs under the spinner, so a server out of reach keeps it turning for the whole wait.
  if (AwaitWithSpinner(display, Updater::kServerWaitLabel, [url] { return UpdateServerRequest::ping(url); }))
    return true;
  display.message(UpdaterDisplayInterface::Error, "Server request failed for %s", url);
  return false;
}

// The whole downloaded file, not only its header: a damaged or oversized
// file must never enter the store, where the next update would take it.
bool usable_download(const unsigned char* bytes, size_t count) {
  // The header is checked first, so a short or foreign reply is turned away before the whole file
  // is parsed.
  if (!BirdFile::VerifyHeader(bytes, count)) return false;
  // The load must succeed, and either the firmware part or the loader part must have no defect, so
  // a firmware image and a loader-only image both pass.
  BirdFile image;
  // A recovery loader image holds a loader and no firmware.
  return image.LoadBytes(bytes, count) && (image.Defect().empty() || image.LoaderDefect().empty());
}

// A folder made for a download that brought nothing would stay behind,
// holding only its fresh settings file, and list a module the store knows
// nothing of.
class UnusedFolderRemover {
 public:
  explicit UnusedFolderRemover(std::string path) : path_(std::move(path)) {}
  // Runs when the download returns: the folder and its settings file are removed only if the
  // settings file is the folder's sole entry, so any downloaded file keeps both. Errors land in
  // error_code rather than being thrown.
  ~UnusedFolderRemover() {
    std::error_code error;
    const fs::path settings = fs::path(path_) / KeyValueStore::DEFAULT_FILENAME;
    for (const fs::directory_entry& entry : fs::directory_iterator(path_, error))
      if (entry.path() != settings) return;
    fs::remove(settings, error);
    fs::remove(path_, error);
  }
  // Not copyable, since a copy would run the removal twice.
  UnusedFolderRemover(const UnusedFolderRemover&) = delete;
  UnusedFolderRemover& operator=(const UnusedFolderRemover&) = delete;

 private:
  std::string path_;
};

}  // namespace

uint32_t Updater::Download_Firmware(uint32_t serial, std::string buildText, bool override,
                                    bool noCalibration) {
  uint32_t build = 0;
  // An empty build text means the latest build, filled in from the server's answer below; a text
  // that does not parse is refused before the server is asked.
  if (!buildText.empty() && !ParseBuildNumber(buildText, &build)) {
    display_.message(UpdaterDisplayInterface::Error, "Build number '%s' must be an number",
                     buildText.c_str());
    return 0;
  }
  if (serial == 0) {
    display_.message(UpdaterDisplayInterface::Error, "Serial Number must be non-zero");
    return 0;
  }
  const char* url = serverUrl_.c_str();
  if (!server_answers(display_, url)) return 0;
  const std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display_, storageDirectory_, "Download_Firmware");
  if (!store) return 0;
  UpdaterStoreItem item;
  // This is set only when the folder is created here, so a module the store already knew never
  // loses its folder. On every return below, its destructor removes the folder if nothing but the
  // settings file landed in it.
  std::optional<UnusedFolderRemover> madeForThisDownload;
  if (!store->FindDevice(serial, &item)) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    try {
      item = store->AddDevice(serial);
    } catch (const std::runtime_error&) {
      display_.message(UpdaterDisplayInterface::Error, "Could not create directory for storing BIRD file");
      return 0;
    }
    madeForThisDownload.emplace(BuildPath(item.directory.c_str(), item.name.c_str(), nullptr));
  }

  std::string latest, firmware;
  if (!AwaitWithSpinner(display_, kServerWaitLabel,
                        [&] { return UpdateServerRequest::QueryBuild(serial, latest, firmware, url); })) {
    display_.message(UpdaterDisplayInterface::Error, "No build information for device");
    return 0;
  }
  // With no build asked for, the server's latest build text is converted and taken; its result is
  // not checked here.
  if (build == 0) ConvertBuildNumber(latest, &build);

  display_.message(UpdaterDisplayInterface::Info, "Retrieving build %u", build);
  if (override) {
    display_.message(UpdaterDisplayInterface::Info, "Override specified, skipping validation of build %u",
                     build);
  } else {
    display_.message(UpdaterDisplayInterface::Info, "Validating build %u with server", build);
    // Validation fetches the server's build list separately, one more round trip under the
    // spinner; override skips it.
    if (!AwaitWithSpinner(display_, kServerWaitLabel, [&] { return _valid_build(serial, build, url); })) {
      display_.message(UpdaterDisplayInterface::Error, "No valid build %u", build);
      return 0;
    }
    display_.message(UpdaterDisplayInterface::Info, "Build %u is valid", build);
  }

  std::string base64;
  const std::string buildNumber = std::to_string(build);
  // A failed download shows its line and still goes on to the decode check below, which alone
  // decides whether anything is stored.
  if (!AwaitWithSpinner(display_, "Downloading", [&] {
        return UpdateServerRequest::GetBuild(serial, firmware, buildNumber, base64, url, noCalibration);
      }))
    display_.message(UpdaterDisplayInterface::Error, "Download failed");
  // Nothing is stored or recorded unless the reply decodes to a BIRD file
  // that is safely on disk: a record of a file that is not there would make
  // the next update pick it.
  size_t count = 0;
  // An empty reply is not decoded, so usable_download is handed a null pointer with a count of 0.
  const std::unique_ptr<unsigned char, FreeDeleter> bytes(
      base64.empty() ? nullptr : base64_decode(base64.data(), base64.size(), &count));
  if (!usable_download(bytes.get(), count)) {
    display_.message(UpdaterDisplayInterface::Error, "Failed to retrieve a valid BIRD file");
    return 0;
  }
  const std::string file = BuildFileName(build);
  int system_error = 0;
  // system_error carries the system error for the message when the write fails.
  const aErr written = item.WriteFile(file, bytes.get(), count, &system_error);
  if (written != aErrNone) {
    display_.message(UpdaterDisplayInterface::Error, "Failed to write file with %d (%s)", written,
                     strerror(system_error));
    return 0;
  }
  // A failed record is only reported: the file stays stored and the build is still returned.
  if (!item.RecordDownload(file))
    display_.message(UpdaterDisplayInterface::Error, "Could not save the record of this download in %s",
                     item.SettingsPath().c_str());
  return build;
}

// Nothing means the ping or the list request failed; a refusal text from the server, when there is
// one, is quoted in the error line.
std::optional<Updater::BuildMap> Updater::Get_BuildList(uint32_t serial) {
  const char* url = serverUrl_.c_str();
  if (!server_answers(display_, url)) return std::nullopt;
  BuildMap builds;
  std::string refusal;
  if (AwaitWithSpinner(display_, kServerWaitLabel,
                       [&] { return UpdateServerRequest::GetBuildList(serial, builds, url, &refusal); }))
    return builds;
  if (refusal.empty())
    display_.message(UpdaterDisplayInterface::Error, "Failed to retrieve builds for %08X", serial);
  else
    display_.message(UpdaterDisplayInterface::Error, "Failed to retrieve builds for %08X: the server says \"%s\"",
                     serial, refusal.c_str());
  return std::nullopt;
}

// Works from the store alone, without the server. Each cached file is keyed by the build its file
// name holds, with its version when the file verifies and loads, otherwise with an empty version.
Updater::BuildMap Updater::Get_BuildListLocal(uint32_t serial) {
  BuildMap builds;
  const std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display_, storageDirectory_, "Get_BuildListLocal");
  if (!store) return builds;
  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serial, items);
  for (const UpdaterStoreItem& item : items) {
    const std::string key = BuildOfFileName(item.name);
    std::string version;
    const std::string path = item.directory + "/" + item.name;
    if (item.IsValid() && BirdFile::VerifyFile(path)) {
      try {
        version = BirdFile(path).GetVersion();
      } catch (const std::runtime_error&) {
        version.clear();  // a damaged file is listed without a version
      }
      if (!version.empty()) Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
    } else {
      Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
    }
    // emplace keeps the first entry when two files give the same build key.
    builds.emplace(key, version);
  }
  return builds;
}

// Follows the same ping-then-request pattern as the build list; the token text is returned as the
// request filled it.
std::optional<std::string> Updater::Get_JWT(uint32_t serial) {
  const char* url = serverUrl_.c_str();
  if (!server_answers(display_, url)) return std::nullopt;
  std::string token;
  if (AwaitWithSpinner(display_, kServerWaitLabel,
                       [&] { return UpdateServerRequest::GetDeviceJWT(serial, token, url); }))
    return token;
  display_.message(UpdaterDisplayInterface::Error, "Failed to retrieve jwt for %08X", serial);
  return std::nullopt;
}
