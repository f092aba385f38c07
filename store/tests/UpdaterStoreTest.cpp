/*
 * Tests UpdaterStore and UpdaterStoreItem on a real directory tree. Base() is an "updater"
 * directory under the temporary root, left for the store to create. The tests cover creating the
 * base and refusing a file in its place, naming modules by serial, finding a module, listing its
 * builds, replacing files whole, merging Record's entries under the lock across two items and
 * across two threads, sweeping stale replacement files when the store opens, and reading BIRD
 * files. LogCapture holds DEBUG_Updater messages so that the walk and lookup logs can be asserted.
 */
#include "UpdaterStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "BirdWriter.h"
#include "Log.h"
#include "LogCapture.h"
#include "ResourceLimit.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::TempDir;

class UpdaterStoreTest : public ::testing::Test {
 protected:
  std::string Base() const { return (temp_.path() / "updater").string(); }
  TempDir temp_;
  LogCapture log_{DEBUG_Updater};
};

TEST_F(UpdaterStoreTest, BaseDirectoryIsEnsured) {
  UpdaterStore first(Base());
  EXPECT_TRUE(fs::is_directory(Base()));
  // The first store creates the base; the second finds it already there and only logs that.
  EXPECT_TRUE(log_.Contains("UpdaterStore: Created directory [" + Base() + "].\n"));
  UpdaterStore second(Base());
  EXPECT_TRUE(log_.Contains("UpdaterStore: [" + Base() + "] already exists.\n"));
  EXPECT_EQ(second.BasePath(), Base());
}

TEST_F(UpdaterStoreTest, BaseThatIsAFileIsRefused) {
  const std::string file = (temp_.path() / "plain").string();
  std::ofstream(file) << "x";
  try {
    UpdaterStore store(file);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "UpdaterStore: " + file + " exists and is a file");
  }
  try {
    // A path below a plain file cannot be created, so the error path of directory creation is
    // taken.
    UpdaterStore store(file + "/below");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "UpdaterStore: Could not create directory " + file + "/below error 12");
  }
}

TEST_F(UpdaterStoreTest, DevicesAreNamedByEightHexDigits) {
  UpdaterStore store(Base());
  const UpdaterStoreItem item = store.AddDevice(0x1A2B3C);
  EXPECT_EQ(item.directory, Base());
  // The serial is zero-padded to eight upper-case hexadecimal digits: 0x1A2B3C gives "001A2B3C"
  // and 0 gives "00000000".
  EXPECT_EQ(item.name, "001A2B3C");
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  EXPECT_TRUE(item.IsValid());
  EXPECT_TRUE(fs::is_regular_file(fs::path(Base()) / "001A2B3C" / ".settings"));
  // The item's constructor created the settings file, so it already holds a CREATED_TIME stamp.
  EXPECT_NE(item.settings[std::string("CREATED_TIME")], nullptr);
  EXPECT_EQ(store.AddDevice(0u).name, "00000000");
  EXPECT_FALSE(UpdaterStoreItem().IsValid());
  EXPECT_EQ(UpdaterStoreItem().kind, STORE_ITEM_NONE);
}

TEST_F(UpdaterStoreTest, FindDevicePrefersTheExactName) {
  UpdaterStore store(Base());
  // Whatever order the system lists them in, the exact name wins.
  for (const char* other : {"001A2B3C.old", "a001A2B3C", "001A2B3C-old"})
    fs::create_directory(fs::path(Base()) / other);
  store.AddDevice(0x1A2B3C);
  UpdaterStoreItem item;
  EXPECT_TRUE(store.FindDevice(0x1A2B3C, &item));
  EXPECT_EQ(item.name, "001A2B3C");
  EXPECT_EQ(item.directory, Base());
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  EXPECT_TRUE(log_.Contains("UpdaterStore: FindDevice Found 001A2B3C.\n"));
  // The exact directory was listed with isDirectory 1.
  EXPECT_TRUE(log_.Contains("_find_item([" + Base() + "/001A2B3C], 1, "));
}

TEST_F(UpdaterStoreTest, FindDeviceFallsBackToAContainingName) {
  UpdaterStore store(Base());
  // Only a directory with a longer name contains the serial, so the partial match is used.
  fs::create_directory(fs::path(Base()) / "001A2B3C-old");
  std::ofstream(fs::path(Base()) / "notes-DEADBEEF.txt") << "x";
  UpdaterStoreItem item;
  EXPECT_TRUE(store.FindDevice(0x1A2B3C, &item));
  EXPECT_EQ(item.name, "001A2B3C-old");
  UpdaterStoreItem file_item;
  // A plain file can match too; its kind then comes out as STORE_ITEM_FILE.
  EXPECT_TRUE(store.FindDevice(std::string("DEADBEEF"), &file_item));
  EXPECT_EQ(file_item.kind, STORE_ITEM_FILE);

  UpdaterStoreItem untouched;
  untouched.name = "kept";
  EXPECT_FALSE(store.FindDevice(0x12345678, &untouched));
  // A failed search leaves the caller's item as it was.
  EXPECT_EQ(untouched.name, "kept");
  EXPECT_TRUE(log_.Contains("UpdaterStore: FindDevice Not Found 12345678.\n"));
  EXPECT_FALSE(store.FindDevice(std::string(".."), nullptr));  // "." and ".." never match
}

TEST_F(UpdaterStoreTest, LocalBuildsListEveryVisibleEntry) {
  UpdaterStore store(Base());
  std::vector<UpdaterStoreItem> items;
  // Before the module directory exists, the listing still succeeds and adds nothing.
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
  EXPECT_TRUE(items.empty());

  const UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  const fs::path dir = fs::path(Base()) / "40F5849A";
  std::ofstream(dir / "1234.bird") << "x";
  std::ofstream(dir / "notes.txt") << "x";
  // ".hidden" and the item's own ".settings" start with a dot and must not be listed.
  std::ofstream(dir / ".hidden") << "x";
  fs::create_directory(dir / "sub");
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
  std::vector<std::string> names;
  for (const UpdaterStoreItem& item : items) {
    names.push_back(item.name);
    EXPECT_EQ(item.directory, dir.string());
    EXPECT_EQ(item.kind, item.name == "sub" ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1234.bird", "notes.txt", "sub"}));
  // The log line gives isDirectory 0 and size 1, the one byte written to the file.
  EXPECT_TRUE(log_.Contains("_find_items([" + dir.string() + "/1234.bird], 0, 1)\n"));
}

TEST_F(UpdaterStoreTest, WriteFileReplacesWhole) {
  UpdaterStore store(Base());
  const UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  const uint8_t first[] = {1, 2, 3, 4};
  const uint8_t second[] = {9};
  EXPECT_EQ(device.WriteFile("1.bird", first, sizeof first), aErrNone);
  // The second, shorter write leaves a 1-byte file, so the file was replaced rather than
  // overwritten in place.
  EXPECT_EQ(device.WriteFile("1.bird", second, sizeof second), aErrNone);
  EXPECT_EQ(fs::file_size(fs::path(Base()) / "40F5849A" / "1.bird"), 1u);
  EXPECT_EQ(device.WriteFile("2.bird", nullptr, 4), aErrNotFound);
  // A missing subdirectory makes the write fail with aErrNotFound.
  EXPECT_EQ(device.WriteFile("missing/2.bird", first, sizeof first), aErrNotFound);
  {
    testsupport::ResourceLimit no_bytes(RLIMIT_FSIZE, 0);
    // With no bytes allowed, the write fails as aErrIO and the earlier 1-byte file is left whole.
    EXPECT_EQ(device.WriteFile("1.bird", first, sizeof first), aErrIO);
  }
  EXPECT_EQ(fs::file_size(fs::path(Base()) / "40F5849A" / "1.bird"), 1u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(Base()) / "40F5849A"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // No temporary files remain after the failed and successful writes.
  EXPECT_EQ(names, (std::vector<std::string>{".settings", "1.bird"}));
}

TEST_F(UpdaterStoreTest, WriteFailureTellsTheSystemsReason) {
  UpdaterStore store(Base());
  const UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  const uint8_t bytes[] = {1, 2, 3};
  // A non-empty directory under the target's name cannot be replaced by a file, so the system's
  // error number comes back.
  fs::create_directories(fs::path(Base()) / "40F5849A" / "1.bird" / "x");  // a directory in the way
  int system_error = 0;
  EXPECT_EQ(device.WriteFile("1.bird", bytes, sizeof bytes, &system_error), aErrNotFound);
  EXPECT_EQ(system_error, EISDIR);
}

TEST_F(UpdaterStoreTest, RecordKeepsWhatAnotherRunRecordedMeanwhile) {
  UpdaterStore store(Base());
  // Two runs on one module, each holding the settings it loaded at its start.
  UpdaterStoreItem download = store.AddDevice(0x40F5849A);
  // Both items loaded the same settings, so neither in-memory copy holds the other's entry.
  UpdaterStoreItem update = store.AddDevice(0x40F5849A);
  EXPECT_TRUE(download.Record({{"LATEST_DOWNLOAD", "1001.bird"}}));
  // Record reloads the file under the lock, so the download entry saved just before survives this
  // save.
  EXPECT_TRUE(update.Record({{"LATEST_TRANSFER", "1000.bird"}}));
  const KeyValueStore on_disk(download.SettingsPath().c_str());
  EXPECT_EQ(on_disk.GetString("LATEST_DOWNLOAD"), "1001.bird");
  EXPECT_EQ(on_disk.GetString("LATEST_TRANSFER"), "1000.bird");
  // After Record, the item's in-memory settings hold what was on disk as well.
  EXPECT_EQ(update.settings.GetString("LATEST_DOWNLOAD"), "1001.bird");  // the item sees both
}

TEST_F(UpdaterStoreTest, RecordWaitsForARunThatHoldsTheModule) {
  UpdaterStore store(Base());
  UpdaterStoreItem item = store.AddDevice(0x40F5849A);
  const std::string directory = (fs::path(Base()) / "40F5849A").string();
  // Another run holds the module's lock while it records its own entry.
  const int other = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  // A blocking lock is taken on a second descriptor of the same directory, so the store's
  // non-blocking tries fail until it is closed.
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  std::thread holder([&] {
    // The holder sleeps 300 ms, well inside the store's retry window of about 10 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    KeyValueStore theirs(item.SettingsPath().c_str());
    theirs.Add("LATEST_DOWNLOAD", "1002.bird");
    theirs.Save();
    close(other);  // releases the lock
  });
  // Record can take the lock only after the holder has saved, so its reload already holds the
  // other run's LATEST_DOWNLOAD.
  EXPECT_TRUE(item.Record({{"LATEST_TRANSFER", "1002.bird"}}));
  holder.join();
  const KeyValueStore on_disk(item.SettingsPath().c_str());
  EXPECT_EQ(on_disk.GetString("LATEST_DOWNLOAD"), "1002.bird");
  EXPECT_EQ(on_disk.GetString("LATEST_TRANSFER"), "1002.bird");
}

TEST_F(UpdaterStoreTest, RecordThatCannotBeSavedSaysSo) {
  UpdaterStore store(Base());
  // A directory where the settings file belongs means no save can succeed.
  fs::create_directories(fs::path(Base()) / "40F5849A" / ".settings");
  UpdaterStoreItem item = store.AddDevice(0x40F5849A);
  EXPECT_FALSE(item.Record({{"LATEST_TRANSFER", "1.bird"}}));
}

TEST_F(UpdaterStoreTest, OpeningTheStoreRemovesWhatInterruptedSavesLeft) {
  const fs::path device = fs::path(Base()) / "40F5849A";
  fs::create_directories(device);
  const auto touch = [](const fs::path& path) { std::ofstream(path) << "partial"; };
  // The names follow the form ".NAME.tmp-PID-N"; using this process's id marks the files as
  // belonging to a live writer.
  const std::string own = std::to_string(getpid());
  // 999999999 is a process id that is not expected to be running, so this file counts as
  // abandoned.
  touch(device / ".settings.tmp-999999999-0");    // its writer is gone
  touch(device / (".1001.bird.tmp-" + own + "-3"));  // a save in progress now
  touch(device / (".1000.bird.tmp-" + own + "-1"));  // an old one
  // Made two hours old, so it is removed even though its process is alive, while the fresh one is
  // kept.
  fs::last_write_time(device / (".1000.bird.tmp-" + own + "-1"),
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  touch(fs::path(Base()) / ".x.tmp-999999999-0");
  // A dot file that does not follow the pattern is left alone.
  touch(device / ".notes");  // not ours
  UpdaterStore store(Base());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(device)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".1001.bird.tmp-" + own + "-3", ".notes"}));
  // The sweep also covers the base directory itself, not only module directories.
  EXPECT_FALSE(fs::exists(fs::path(Base()) / ".x.tmp-999999999-0"));
}

TEST_F(UpdaterStoreTest, ReadBirdFile) {
  UpdaterStore store(Base());
  const UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  BirdWriter writer;
  writer.AddInfo("77", "2.12.4", 0x40F5849A, "HS-HUB4");
  const auto bytes = writer.File();
  // A file built by BirdWriter with build "77" passes the check and loads.
  device.WriteFile("77.bird", bytes.data(), bytes.size());
  EXPECT_EQ(device.ReadBirdFile("77.bird").GetBuild(), 77u);

  // This starts like a BIRD file but holds nothing else, so the check passes and loading fails.
  const std::vector<uint8_t> header_only = {'b', 'i', 'r', 'd', 1, 1};
  device.WriteFile("bad.bird", header_only.data(), header_only.size());
  const struct {
    const char* file;
    std::string error;
  } cases[] = {
      {"absent.bird", "Invalid bird " + Base() + "/40F5849A/absent.bird"},
      {".settings", "Invalid bird " + Base() + "/40F5849A/.settings"},
      {"bad.bird", "Failed to load bird data"},
  };
  for (const auto& c : cases) {
    try {
      device.ReadBirdFile(c.file);
      ADD_FAILURE() << c.file;
    } catch (const std::runtime_error& e) {
      // A missing file and a non-BIRD file fail the check, so their messages carry the path; the
      // short file fails later, with the loader's message.
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST_F(UpdaterStoreTest, FileExistsMatchesPartOfAName) {
  UpdaterStore store(Base());
  const UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  std::ofstream(fs::path(Base()) / "40F5849A" / "1234.bird") << "x";
  // Part of a name is enough: "234.bi" finds "1234.bird".
  EXPECT_TRUE(device.FileExists("234.bi"));
  EXPECT_FALSE(device.FileExists("999"));
  EXPECT_TRUE(log_.Contains("UpdaterStore: FindDevice Not Found 999.\n"));
}

}  // namespace
