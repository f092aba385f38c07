// updater -U, -G, -B, -L and -J against a simulated module and our update
// server; runs inside its own network namespace.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Base64.h"
#include "TcpListener.h"
#include "aError.h"
#include "UpdateFixture.h"

namespace {

using tooltest::BirdSpec;
using tooltest::Bytes;
using tooltest::Build;
using tooltest::Count;
using tooltest::Has;
using tooltest::kSerial;
using tooltest::Lines;
using tooltest::MakeBird;
using tooltest::UpdateTest;

TEST_F(UpdateTest, UpdatesWithTheLatestStoredBuild) {
  auto module = AddTarget();
  PublishTwoBuilds();
  StoreFile(kSerial, "1001.bird", MakeBird(Build("1001", "2.12.5", 0x20)));

  const auto r = Run({"-U", "-d", "40F5849A"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  const std::vector<std::string> expected_start = {
      "Updating firmware with build: 1001",
      "Transferring loader to device",
      "Transferring loader block 1 of 1, 304 bytes",
      "Transferred 1 blocks, 304 total bytes",
      "Starting Load on Device",
      "Transferring firmware block 1 of 1, 704 bytes",
  };
  ASSERT_GE(lines.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), expected_start) << r.out;
  EXPECT_TRUE(Has(r.out, "Transferred 1 blocks, 704 total bytes")) << r.out;
  EXPECT_EQ(lines.back().rfind("Update time: ", 0), 0u) << r.out;
  EXPECT_EQ(module->ReadFlash(0x00010000, 700), Build("1001", "2.12.5", 0x20).firmware);
  EXPECT_EQ(Setting("LATEST_TRANSFER"), "1001.bird");
  EXPECT_FALSE(Setting("LAST_TRANSFER_DATE").empty());
}

TEST_F(UpdateTest, ChoosesTheBuildFromWhatIsStored) {
  const std::string kNew = "New firmware is available.  Updater will proceed if valid firmware is found locally.";
  const struct {
    const char* name;
    std::vector<std::string> settings;
    bool store_1000;
    std::vector<std::string> said;
    int exit_code;
  } cases[] = {
      {"last download", {"LATEST_DOWNLOAD=1000.bird"}, true,
       {kNew, "Updating with the Latest Download", "Updating firmware with build: 1000"}, 0},
      {"last transfer", {"LATEST_TRANSFER=1000.bird"}, true,
       {kNew, "Updating with the Latest Transfer", "Updating firmware with build: 1000"}, 0},
      {"download before transfer", {"LATEST_TRANSFER=999.bird", "LATEST_DOWNLOAD=1000.bird"}, true,
       {kNew, "Updating with the Latest Download", "Updating firmware with build: 1000"}, 0},
      {"nothing stored", {}, false, {kNew}, 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(StoreDir(kSerial));
    auto module = AddTarget();
    PublishTwoBuilds();
    for (const std::string& line : c.settings) StoreSetting(kSerial, line);
    if (c.store_1000) StoreFile(kSerial, "1000.bird", MakeBird(Build("1000", "2.12.4", 0x10)));

    const auto r = Run({"-U", "-d", "40F5849A"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), c.said.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(c.said.size())), c.said)
        << c.name;
    if (c.exit_code == 0) {
      EXPECT_EQ(module->ReadFlash(0x00010000, 700), Build("1000", "2.12.4", 0x10).firmware) << c.name;
      EXPECT_EQ(Setting("LATEST_TRANSFER"), "1000.bird") << c.name;
    } else {
      EXPECT_EQ(r.err, "Could not find valid build for this device.\n") << c.name;
      EXPECT_TRUE(module->FlashSegments().empty()) << c.name;
    }
    transports_.back()->Stop();
  }
}

TEST_F(UpdateTest, GetThenUpdateFetchesAndUsesTheLatestBuild) {
  auto module = AddTarget();
  PublishTwoBuilds();
  const auto r = Run({"-G", "-U", "-d", "40F5849A"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  const std::vector<std::string> expected_start = {
      "Retrieving firmware for device with serial number 40F5849A",
      "No build specified",
      "Using Latest build",
      "Retrieving build 1001",
      "Validating build 1001 with server",
      "Build 1001 is valid",
      "Updating firmware with build: 1001",
  };
  ASSERT_GE(lines.size(), expected_start.size()) << r.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), expected_start) << r.out;
  EXPECT_EQ(module->ReadFlash(0x00010000, 700), Build("1001", "2.12.5", 0x20).firmware);
  const Bytes stored = MakeBird(Build("1001", "2.12.5", 0x20));
  EXPECT_EQ(ReadStoreFile(kSerial, "1001.bird"), std::string(stored.begin(), stored.end()));
  EXPECT_EQ(Setting("LATEST_DOWNLOAD"), "1001.bird");
  EXPECT_FALSE(Setting("LAST_DOWNLOAD_DATE").empty());
  EXPECT_EQ(Setting("LATEST_TRANSFER"), "1001.bird");
}

// A module that has just restarted into its new build answers the search
// before its port is back: the listing right after an update asks it again
// once the search is over, and shows the new build.
TEST_F(UpdateTest, AListingRightAfterAnUpdateShowsTheNewBuild) {
  sim::ModuleConfig config;
  config.build = 1000;
  config.next_build = 1001;
  config.next_version = 0x2F020C05;
  AddTarget({}, config);
  PublishTwoBuilds();
  ASSERT_EQ(Run({"-G", "-U", "-d", "40F5849A", "-t", "TCP"}).exit_code, 0);
  const auto r = Run({"-D", "-t", "TCP"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("2.12.5 (      1001)"), std::string::npos) << r.out;
}

TEST_F(UpdateTest, GenericImageIsPersonalisedWithTheSerialNumber) {
  auto module = AddTarget();
  BirdSpec generic;
  generic.generic = true;  // info block serial 0
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(generic)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Updating from Birdfile: " + (server_dir_.path() / "given.bird").string())) << r.out;
  Bytes expected = generic.firmware;
  const uint32_t serial_at = generic.serial_address - generic.address;
  for (int i = 0; i < 4; ++i) expected[serial_at + i] = static_cast<uint8_t>(kSerial >> (8 * i));
  const uint32_t descriptor_at = generic.descriptor_address - generic.address;
  const std::string digits = "40F5849A";
  for (int i = 0; i < 8; ++i) expected[descriptor_at + 2 * i] = static_cast<uint8_t>(digits[i]);
  EXPECT_EQ(module->ReadFlash(generic.address, expected.size()), expected);
  // The module had no store entry: the record goes into a new one of its own.
  EXPECT_EQ(Setting("LATEST_TRANSFER"), (server_dir_.path() / "given.bird").string());
}

TEST_F(UpdateTest, SerialNumberAddressOutsideEveryBlockStillProceeds) {
  auto module = AddTarget();
  BirdSpec generic;
  generic.generic = true;
  generic.serial_address = 0x08000000;
  generic.descriptor_address = 0x08000100;
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(generic)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(module->ReadFlash(generic.address, generic.firmware.size()), generic.firmware);
}

TEST_F(UpdateTest, ModelMismatchFailsValidationUnlessOverridden) {
  auto module = AddTarget();
  BirdSpec other = Build("1001", "2.12.5", 0x20);
  other.model = "HS-SW8";
  const std::string path = WriteBirdFile(other);

  auto r = Run({"-U", "-d", "40F5849A", "-f", path});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Connected device model and Bird file model do not match [HS-CTL4] (0)\n"
            "Birdfile failed validation\n");
  EXPECT_TRUE(module->FlashSegments().empty());
  EXPECT_FALSE(std::filesystem::exists(StoreDir(kSerial) + "/.settings"));

  r = Run({"-U", "-d", "40F5849A", "-f", path, "-OVERRIDE"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(module->ReadFlash(other.address, other.firmware.size()), other.firmware);
}

TEST_F(UpdateTest, AbsentModuleFailsToConnect) {
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(Build("1001", "2.12.5", 0x20))});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Failed to connect to module [40F5849A]\n");
  EXPECT_FALSE(std::filesystem::exists(StoreDir(kSerial)));
}

TEST_F(UpdateTest, FirmwareBlockFailingOnceIsRetried) {
  sim::Faults faults;
  faults.firmware_write_fail_once = true;
  auto module = AddTarget(faults);
  BirdSpec spec = Build("1001", "2.12.5", 0x20);
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(spec)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "Transferring firmware block 1 of 1, 704 bytes"), 2u) << r.out;
  EXPECT_EQ(Count(r.out, "  Retry 1"), 1u) << r.out;
  EXPECT_EQ(module->ReadFlash(spec.address, spec.firmware.size()), spec.firmware);
}

TEST_F(UpdateTest, PrepareFailureIsNotRetried) {
  sim::Faults faults;
  faults.firmware_prepare_status = 5;
  auto module = AddTarget(faults);
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(Build("1001", "2.12.5", 0x20))});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Count(r.out, "Transferring firmware block 1 of 1, 704 bytes"), 1u) << r.out;
  EXPECT_EQ(r.out.find("Retry"), std::string::npos);
  EXPECT_FALSE(Has(r.out, "Transferred 1 blocks, 704 total bytes"));
  EXPECT_TRUE(module->FlashSegments().empty());
}

TEST_F(UpdateTest, GetAndUpdateThroughARouter) {
  sim::ModuleConfig behind;
  behind.serial = kSerial;
  behind.address = 4;
  behind.router_address = 8;
  behind.model = 0x0C;
  auto target = std::make_shared<sim::Module>(behind);
  sim::ModuleConfig router;
  router.serial = 0xD272031D;
  router.address = 8;
  auto hub = AddRouter(router, {target});
  PublishTwoBuilds();

  const auto r = Run({"-G", "-U", "-d", "40F5849A", "-r", "D272031D"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Updating firmware with build: 1001")) << r.out;
  EXPECT_EQ(target->ReadFlash(0x00010000, 700), Build("1001", "2.12.5", 0x20).firmware);
  EXPECT_TRUE(hub->FlashSegments().empty());
  EXPECT_EQ(Setting("LATEST_TRANSFER"), "1001.bird");
}

TEST_F(UpdateTest, BuildListsAndToken) {
  PublishTwoBuilds();
  PublishToken(kSerial, "eyJhbGciOiJIUzI1NiJ9.eyJmZWF0dXJlcyI6WzFdfQ.c2lnbmF0dXJl");
  StoreFile(kSerial, "1000.bird", MakeBird(Build("1000", "2.12.4", 0x10)));
  StoreFile(kSerial, "notes.txt", {'h', 'i'});

  auto r = Run({"-B", "-d", "40F5849A"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Build List for device [40F5849A]:", "",
                                                    "Build          \tVersion        ",
                                                    "1001           \t2.12.5         ",
                                                    "1000           \t2.12.4         "}));
  r = Run({"-L", "-d", "40F5849A"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Build List for device [40F5849A]:", "",
                                                    "Build          \tVersion        ",
                                                    "1000           \t2.12.4         ",
                                                    "notes.txt      \t               "}));
  r = Run({"-J", "-d", "40F5849A"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{"eyJhbGciOiJIUzI1NiJ9.eyJmZWF0dXJlcyI6WzFdfQ.c2lnbmF0dXJl"});
}

// A download that does not give a BIRD file safely on disk stores and
// records nothing.
TEST_F(UpdateTest, UnusableDownloadsStoreNothing) {
  size_t length = 0;
  char* encoded = base64_encode(reinterpret_cast<const unsigned char*>("not a bird file"), 15, &length);
  const std::string not_bird(encoded, length);
  free(encoded);
  const struct {
    const char* name;
    UpdateServer::Fault fault;
    std::string raw;
    bool block_the_file;
    std::string error;
  } cases[] = {
      {"not base64", UpdateServer::Fault::NotBase64, "", false, "Failed to retrieve a valid BIRD file\n"},
      {"not a BIRD file", UpdateServer::Fault::None, "ok\n" + not_bird + "\n", false,
       "Failed to retrieve a valid BIRD file\n"},
      {"file cannot be written", UpdateServer::Fault::None, "", true,
       "Failed to write file with " + std::to_string(aErrNotFound) + " (Is a directory)\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(StoreDir(kSerial));
    PublishTwoBuilds();
    server_->SetFault("bird", c.fault);
    if (!c.raw.empty()) server_->SetRawReply("bird", c.raw);
    if (c.block_the_file) std::filesystem::create_directories(StoreDir(kSerial) + "/1001.bird/x");

    const auto r = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.error) << c.name;
    EXPECT_FALSE(std::filesystem::is_regular_file(StoreDir(kSerial) + "/1001.bird")) << c.name;
    EXPECT_EQ(Setting("LATEST_DOWNLOAD"), "") << c.name;
    server_ = std::make_unique<UpdateServer>(server_dir_.str());  // faults off
    ASSERT_GT(server_->Start(), 0);
  }
}

TEST_F(UpdateTest, ServerDown) {
  std::string url;
  {
    testsupport::TcpListener gone;  // nobody answers on its port once it is closed
    url = "http://127.0.0.1:" + std::to_string(gone.port()) + "/cgi/u";
  }
  const struct {
    std::vector<std::string> words;
    int exit_code;
  } cases[] = {
      {{"-G", "-d", "40F5849A"}, 1},
      {{"-B", "-d", "40F5849A"}, 1},  // an outage is not an empty list
      {{"-J", "-d", "40F5849A"}, 1},
  };
  for (const auto& c : cases) {
    const auto r = Run(c.words, url);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.words[0];
    EXPECT_EQ(r.err, "Server request failed for " + url + "\n") << c.words[0];
  }
}

}  // namespace
