// updater -U and -G when things go wrong: damaged files, a module that
// refuses, freezes or vanishes, a store that cannot record. Every failure
// exits 1 with one error that says what failed, within a bounded time, and
// leaves no false record. Runs inside its own network namespace.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "UpdateFixture.h"

namespace {

namespace fs = std::filesystem;
using tooltest::BirdSpec;
using tooltest::Build;
using tooltest::Bytes;
using tooltest::Count;
using tooltest::Has;
using tooltest::kSerial;
using tooltest::Lines;
using tooltest::MakeBird;
using tooltest::UpdateTest;

// The one error message of a run: its last line on standard error (lines
// before it are the diagnostic lines that are always written).
std::string LastError(const std::string& err) {
  const size_t end = err.empty() ? 0 : err.size() - 1;
  const size_t start = err.rfind('\n', end == 0 ? 0 : end - 1);
  return err.substr(start == std::string::npos ? 0 : start + 1);
}

class UpdateFailureTest : public UpdateTest {
 protected:
  // Nothing reached the module's flash and no transfer was recorded.
  void ExpectNothingInstalled(const sim::Module& module, const std::string& name) {
    EXPECT_TRUE(const_cast<sim::Module&>(module).FlashSegments().empty()) << name;
    EXPECT_EQ(Setting("LATEST_TRANSFER"), "") << name;
  }
};

BirdWriter Writer(const BirdSpec& spec) {
  BirdWriter writer;
  writer.AddLoader(0x20000000, BirdWriter::Pattern({0xA5, 0x5A}, 300));
  writer.AddFirmware(spec.address, spec.firmware);
  writer.AddInfo(spec.build, spec.version, spec.serial, spec.model);
  return writer;
}

TEST_F(UpdateFailureTest, DamagedFileIsRefusedBeforeTheModuleIsTouched) {
  const BirdSpec spec = Build("1001", "2.12.5", 0x20);
  BirdWriter no_firmware;
  no_firmware.AddLoader(0x20000000, Bytes(40, 0xA5)).AddInfo("1001", "2.12.5", kSerial, "HS-CTL4");
  const struct {
    const char* name;
    Bytes file;
    std::string reason;
  } cases[] = {
      {"content_ends_inside_a_block", Writer(spec).CutContent(400).File(), "its content ends inside a block"},
      {"fewer_blocks_than_counted", Writer(spec).SetReportedCount(4).File(), "it holds 3 blocks where it says 4"},
      {"no_firmware", no_firmware.File(), "it holds no firmware"},
  };
  auto module = AddTarget();
  for (const auto& c : cases) {
    const std::string path = WriteBytesFile(c.file);
    const auto r = Run({"-U", "-d", "40F5849A", "-f", path});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, "Bird file " + path + " cannot be used: " + c.reason + "\n") << c.name;
    EXPECT_TRUE(module->LoaderBlocks().empty()) << c.name;
    EXPECT_FALSE(module->RunningLoader()) << c.name;
    ExpectNothingInstalled(*module, c.name);
  }
}

TEST_F(UpdateFailureTest, DamagedDownloadNeverEntersTheStore) {
  PublishTwoBuilds();
  const Bytes cut = Writer(Build("1001", "2.12.5", 0x20)).CutContent(400).File();
  std::ofstream(server_dir_.path() / "devices" / "40F5849A" / "1001.bird", std::ios::binary)
      .write(reinterpret_cast<const char*>(cut.data()), static_cast<std::streamsize>(cut.size()));
  const auto r = Run({"-G", "-d", "40F5849A"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Failed to retrieve a valid BIRD file\n");
  EXPECT_FALSE(fs::exists(StoreDir(kSerial) + "/1001.bird"));
  EXPECT_EQ(Setting("LATEST_DOWNLOAD"), "");
}

TEST_F(UpdateFailureTest, FailedLoaderBlockStopsBeforeLoad) {
  sim::Faults faults;
  faults.wrong_sum_once = true;  // the first loader block's sum
  auto module = AddTarget(faults);
  BirdSpec spec = Build("1001", "2.12.5", 0x20);
  spec.loader_blocks = 2;
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(spec)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastError(r.err), "Error transferring loader block 1 of 2 to module [40F5849A] [29, aErrInvalidOption]\n");
  EXPECT_EQ(module->GetCounters().prepare_flags.size(), 1u) << "the second block was never prepared";
  EXPECT_FALSE(module->RunningLoader()) << "LOAD must not be sent for an incomplete loader";
  ExpectNothingInstalled(*module, "loader");
}

TEST_F(UpdateFailureTest, LoaderThatCannotStart) {
  sim::Faults faults;
  faults.short_init_reply = true;
  auto module = AddTarget(faults);
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(Build("1001", "2.12.5", 0x20))});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error starting loader [24, aErrPacket]\n");
  ExpectNothingInstalled(*module, "init");
}

TEST_F(UpdateFailureTest, FirmwareBlockThatNeverGoesThrough) {
  const struct {
    const char* name;
    sim::Faults faults;
    uint16_t block_size;
    std::string error;
  } cases[] = {
      {"write_always_fails", [] { sim::Faults f; f.write_status = 2; return f; }(), 256,
       "Error transferring firmware block 1 of 1 to module [40F5849A] [29, aErrInvalidOption]\n"},
      // A loader announcing block size 0: the whole image as one WRITE would
      // lose all but the low 16 bits of its count.
      {"block_size_zero", {}, 0, "Error transferring firmware block 1 of 1 to module [40F5849A] [13, aErrRange]\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(StoreDir(kSerial));
    sim::ModuleConfig config;
    config.block_size = c.block_size;
    auto module = AddTarget(c.faults, config);
    const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(Build("1001", "2.12.5", 0x20))});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(LastError(r.err), c.error) << c.name;
    EXPECT_EQ(Count(r.out, "Transferring firmware block 1 of 1, 704 bytes"), 5u) << c.name << r.out;
    for (int retry = 1; retry <= 4; ++retry)
      EXPECT_EQ(Count(r.out, "  Retry " + std::to_string(retry)), 1u) << c.name << r.out;
    EXPECT_FALSE(Has(r.out, "  Retry 5")) << c.name;
    ExpectNothingInstalled(*module, c.name);
    transports_.back()->Stop();
  }
}

TEST_F(UpdateFailureTest, ModuleThatFreezesOrVanishesMidTransfer) {
  const struct {
    const char* name;
    sim::Faults faults;
  } cases[] = {
      {"freezes", [] { sim::Faults f; f.freeze_after_firmware_bytes = 300; return f; }()},
      {"vanishes", [] { sim::Faults f; f.vanish_after_firmware_bytes = 300; return f; }()},
  };
  for (const auto& c : cases) {
    auto module = AddTarget(c.faults);
    const auto start = std::chrono::steady_clock::now();
    const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(Build("1001", "2.12.5", 0x20))});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_NE(LastError(r.err).find("firmware block 1 of 1"), std::string::npos) << c.name << r.err;
    EXPECT_NE(LastError(r.err).find("[40F5849A]"), std::string::npos) << c.name << r.err;
    EXPECT_EQ(Setting("LATEST_TRANSFER"), "") << c.name;
    transports_.back()->Stop();
  }
}

TEST_F(UpdateFailureTest, ModuleSilentBeforeValidationIsNotABadFile) {
  sim::Faults faults;
  faults.freeze_after_firmware_bytes = 0;  // connects, then never answers
  auto module = AddTarget(faults);
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(Build("1001", "2.12.5", 0x20))});
  EXPECT_EQ(r.exit_code, 1);
  // Without an answer even its address stays unknown, so which request
  // failed first is of no matter; that it is the module is.
  EXPECT_EQ(r.err.rfind("Module [40F5849A] did not answer [", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("Birdfile failed validation"), std::string::npos) << r.err;
}

TEST_F(UpdateFailureTest, ModuleThatNeverComesBackAfterLoad) {
  sim::Faults faults;
  faults.vanish_at_load = true;
  auto module = AddTarget(faults);
  const auto start = std::chrono::steady_clock::now();
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(Build("1001", "2.12.5", 0x20))});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Module [40F5849A] did not come back after its loader started\n");
  EXPECT_EQ(Setting("LATEST_TRANSFER"), "");
}

TEST_F(UpdateFailureTest, GenericFileThatCannotBePersonalised) {
  auto module = AddTarget();
  BirdSpec generic = Build("1001", "2.12.5", 0x20);
  generic.serial = 0;
  generic.generic = true;
  generic.serial_address = 0;
  generic.descriptor_address = 0x08000000;  // in no firmware block
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(generic)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Unable to modify serial number in bird\n");
  ExpectNothingInstalled(*module, "generic");
}

TEST_F(UpdateFailureTest, FileBuiltForAnotherModule) {
  auto module = AddTarget();
  BirdSpec other = Build("1001", "2.12.5", 0x20);
  other.serial = 0x11223344;
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(other)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Birdfile failed validation\n");
  ExpectNothingInstalled(*module, "other serial");
}

TEST_F(UpdateFailureTest, FileArgumentsThatCannotBeRead) {
  auto module = AddTarget();
  const std::string fifo = (server_dir_.path() / "pipe.bird").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (server_dir_.path() / "missing.bird").string();
  const struct {
    const char* name;
    std::string path;
    std::string said;
  } cases[] = {
      {"missing", missing, missing + " does not exist"},
      {"directory", server_dir_.str(), server_dir_.str() + " is a directory"},
      // A FIFO would wait for a writer for ever.
      {"fifo", fifo, fifo + " is not a regular file"},
  };
  for (const auto& c : cases) {
    const auto r = Run({"-U", "-d", "40F5849A", "-f", c.path});
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, "Failed to load bird file: " + c.said + "\n") << c.name;
  }
  ExpectNothingInstalled(*module, "files");
}

TEST_F(UpdateFailureTest, RecordThatCannotBeSavedIsReported) {
  auto module = AddTarget();
  PublishTwoBuilds();
  fs::create_directories(StoreDir(kSerial) + "/.settings");  // in the way of the settings file
  const std::string settings = StoreDir(kSerial) + "/.settings";

  auto r = Run({"-G", "-d", "40F5849A"});
  EXPECT_EQ(r.exit_code, 0) << r.err;  // the file is stored
  EXPECT_TRUE(fs::is_regular_file(StoreDir(kSerial) + "/1001.bird"));
  EXPECT_EQ(r.err, "Could not save the record of this download in " + settings + "\n");

  r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(Build("1001", "2.12.5", 0x20))});
  EXPECT_EQ(r.exit_code, 0) << r.err;  // the module has its firmware
  EXPECT_EQ(r.err, "Could not save the record of this update in " + settings + "\n");
}

TEST_F(UpdateFailureTest, BuildTheServerDoesNotList) {
  PublishTwoBuilds();
  // Build 1005 exists on the server but is not in its list.
  std::ofstream(server_dir_.path() / "devices" / "40F5849A" / "1005.bird", std::ios::binary) << [] {
    const Bytes bytes = MakeBird(Build("1005", "2.13.0", 0x30));
    return std::string(bytes.begin(), bytes.end());
  }();
  auto r = Run({"-G", "-d", "40F5849A", "-b", "1005"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "No valid build 1005\n");
  EXPECT_FALSE(fs::exists(StoreDir(kSerial) + "/1005.bird"));

  r = Run({"-G", "-d", "40F5849A", "-b", "1005", "-OVERRIDE"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Override specified, skipping validation of build 1005")) << r.out;
  EXPECT_TRUE(fs::is_regular_file(StoreDir(kSerial) + "/1005.bird"));
  EXPECT_EQ(Setting("LATEST_DOWNLOAD"), "1005.bird");
}

TEST_F(UpdateFailureTest, UnusableBuildArgumentInstallsNothing) {
  auto module = AddTarget();
  PublishTwoBuilds();
  const auto r = Run({"-G", "-U", "-d", "40F5849A", "-b", "1000x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Invalid build number obtained from argument [1000x]\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(StoreDir(kSerial)));
  ExpectNothingInstalled(*module, "argument");
}

TEST_F(UpdateFailureTest, RouterThatCannotReachTheModule) {
  sim::ModuleConfig router;
  router.serial = 0xD272031D;
  router.address = 8;
  sim::ModuleConfig stranger;
  stranger.serial = 0x0A0B0C0D;
  stranger.address = 4;
  const struct {
    const char* name;
    std::vector<std::shared_ptr<sim::Module>> behind;
    std::string error;
  } cases[] = {
      {"nobody_behind", {}, "Unable to find modules on Network\n"},
      {"another_module_behind", {std::make_shared<sim::Module>(stranger)},
       "Module address required for indirect firmware update, could not find serial number [0x40F5849A] on "
       "network\n"},
  };
  for (const auto& c : cases) {
    AddRouter(router, c.behind);
    const auto r = Run({"-U", "-d", "40F5849A", "-r", "D272031D", "-f", WriteBirdFile(Build("1001", "2.12.5", 0x20))});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.error) << c.name;
    transports_.back()->Stop();
  }
}

TEST_F(UpdateFailureTest, RebootWhoseLinkNeverDropsEndsAfterItsWait) {
  sim::ModuleConfig config;
  config.restart = sim::Restart::Silent;  // the module forgets the connection without a word
  auto module = AddTarget({}, config);
  const BirdSpec spec = Build("1001", "2.12.5", 0x20);
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(spec)});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(module->ReadFlash(spec.address, spec.firmware.size()), spec.firmware);
  EXPECT_FALSE(module->RunningLoader());
  EXPECT_FALSE(Setting("LATEST_TRANSFER").empty());
}

TEST_F(UpdateFailureTest, PrepareFlagsReachTheModule) {
  auto module = AddTarget();
  BirdSpec spec = Build("1001", "2.12.5", 0x20);
  spec.loader_flags = 3;
  spec.firmware_flags = 5;
  const auto r = Run({"-U", "-d", "40F5849A", "-f", WriteBirdFile(spec)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(module->GetCounters().prepare_flags, (std::vector<uint8_t>{3, 5}));
}

TEST_F(UpdateFailureTest, BuildListAndTokenFailuresExitOne) {
  PublishBuilds(kSerial, {});  // the server knows the module and has no builds
  auto r = Run({"-B", "-d", "40F5849A"});
  EXPECT_EQ(r.exit_code, 0) << r.err;  // an answer, if an empty one
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{"No builds found for device [40F5849A]"});

  std::string binary = "ok\n";
  for (int i = 0; i < 100000; ++i) binary += static_cast<char>(i * 131);
  const struct {
    const char* name;
    const char* op;
    UpdateServer::Fault fault;
    std::string raw;
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {"builds_refused", "builds", UpdateServer::Fault::NotOk, "", {"-B", "-d", "40F5849A"},
       "Failed to retrieve builds for 40F5849A: the server says \"error: refused\"\n"},
      {"builds_binary", "builds", UpdateServer::Fault::None, binary, {"-B", "-d", "40F5849A"},
       "Failed to retrieve builds for 40F5849A\n"},
      {"token_refused", "ent_jwt", UpdateServer::Fault::Status500, "", {"-J", "-d", "40F5849A"},
       "Failed to retrieve jwt for 40F5849A\n"},
      {"token_binary", "ent_jwt", UpdateServer::Fault::None, binary, {"-J", "-d", "40F5849A"},
       "Failed to retrieve jwt for 40F5849A\n"},
  };
  for (const auto& c : cases) {
    server_->SetFault(c.op, c.fault);
    if (!c.raw.empty()) server_->SetRawReply(c.op, c.raw);
    r = Run(c.words);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.error) << c.name;
    EXPECT_TRUE(Lines(r.out).empty()) << c.name << ": nothing printed but the banner";
    server_ = std::make_unique<UpdateServer>(server_dir_.str());  // faults off
    ASSERT_GT(server_->Start(), 0);
  }
}

}  // namespace
