// The engine object in process, where the command line cannot reach:
// a module address given for an update through a router, and the download
// worker with its spinner. Runs inside its own network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "BirdWriter.h"
#include "HTTPRequest.h"
#include "RecordingDisplay.h"
#include "SimTransports.h"
#include "TempDir.h"
#include "UpdateServer.h"
#include "Updater.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The serial named in the written image's info block and the one every update here targets; the
// server's device folder uses its eight-digit hex form.
constexpr uint32_t kSerial = 0x2181F0EE;
// The router's serial; an update through it names it, and when nothing answers to it the error
// shows it in square brackets.
constexpr uint32_t kRouter = 0xD272031D;

class UpdaterEngineTest : public ::testing::Test {
 protected:
  // An ASSERT failing in SetUp stops the test before its body runs, so no test can reach the real
  // network or a server that did not start.
  void SetUp() override {
    ASSERT_STREQ(getenv("HELMSPIRE_IN_NETNS"), "1") << "must run inside its own network namespace";
    ASSERT_GT(server_.Start(), 0);
  }

  // Builds an image with one loader block (a three-byte pattern repeated 100 times), one firmware
  // block at 0x00010000 holding firmware_, and an info block naming build "1001" and kSerial. The
  // parent folders are created first because an ofstream does not create them.
  std::string WriteBird(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    const Bytes file = BirdWriter()
                           .AddLoader(0x20000000, BirdWriter::Pattern({1, 2, 3}, 100))
                           .AddFirmware(0x00010000, firmware_)
                           .AddInfo("1001", "2.12.5", kSerial, "HS-CTL4")
                           .File();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return path.string();
  }

  testsupport::TempDir store_;
  testsupport::TempDir server_dir_;
  // Members are built in declaration order, so server_dir_ already exists when the server is
  // constructed over it.
  UpdateServer server_{server_dir_.str()};
  testsupport::RecordingDisplay display_;
  // Compared byte for byte with the module's flash after an update.
  const Bytes firmware_ = BirdWriter::Pattern({9, 8, 7, 6}, 300);
};

// The target sits at address 4 behind a router at address 2. With the address and router serial
// given, the update must leave no I2C probe on the router and still write the firmware with no
// error line.
TEST_F(UpdaterEngineTest, GivenModuleAddressSkipsTheNetworkScan) {
  sim::ModuleConfig behind;
  behind.serial = kSerial;
  behind.address = 4;
  behind.router_address = 2;
  behind.model = 0x0C;
  auto target = std::make_shared<sim::Module>(behind);
  sim::ModuleConfig router;
  router.serial = kRouter;
  router.address = 2;
  router.model = 0x09;
  auto hub = std::make_shared<sim::Module>(router);
  hub->AddSubModule(target);
  sim::TcpTransport transport(hub, "192.0.2.1", 0);
  ASSERT_TRUE(transport.Start());
  // Lets the updater find the router by its serial over the network; only the scan behind it
  // should be skipped.
  ASSERT_TRUE(transport.StartDiscoveryResponder());

  Updater updater(server_.BaseURL().c_str(), store_.str().c_str(), display_);
  const std::string path = WriteBird(server_dir_.path() / "given.bird");
  ASSERT_TRUE(updater.Update_Firmware(kSerial, 0, path, 4, kRouter, false));
  EXPECT_TRUE(hub->GetCounters().i2c_probes.empty());
  EXPECT_EQ(target->ReadFlash(0x00010000, firmware_.size()), firmware_);
  EXPECT_EQ(display_.Texts(UpdaterDisplayInterface::Error), std::vector<std::string>{});
}

// The server lists build 1001 as latest but stalls on the image itself. With the low-speed limit
// cut to one second, the download gives up quickly, returns 0 and leaves no file in the store.
TEST_F(UpdaterEngineTest, DownloadKeepsTheSpinnerTurningUntilTheServerGivesUp) {
  const std::filesystem::path device = server_dir_.path() / "devices" / "2181F0EE";
  WriteBird(device / "1001.bird");
  std::ofstream(device / "builds") << "1001;2.12.5\n";
  std::ofstream(device / "latest") << "1001 fw-hs\n";
  server_.SetFault("bird", UpdateServer::Fault::Stall);
  // HTTPRequest::limits is static and shared by every test in the process, so it is saved here and
  // restored after the call.
  const HTTPRequest::Limits saved = HTTPRequest::limits;
  HTTPRequest::limits.low_speed_seconds = 1;

  Updater updater(server_.BaseURL().c_str(), store_.str().c_str(), display_);
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);
  HTTPRequest::limits = saved;
  server_.Stop();

  // At about 100 ms per frame, five turns means at least half a second passed with the spinner
  // still moving.
  EXPECT_GE(display_.spinner_turns, 5);  // one frame per 100 ms of waiting
  EXPECT_EQ(display_.Texts(UpdaterDisplayInterface::Error),
            (std::vector<std::string>{"Download failed", "Failed to retrieve a valid BIRD file"}));
  EXPECT_FALSE(std::filesystem::exists(store_.path() / "2181F0EE" / "1001.bird"));
}

TEST_F(UpdaterEngineTest, UpdateKeepsTheSpinnerTurningWhileTheServerIsAsked) {
  server_.SetFault("qu", UpdateServer::Fault::Stall);
  const HTTPRequest::Limits saved = HTTPRequest::limits;
  HTTPRequest::limits.low_speed_seconds = 1;
  Updater updater(server_.BaseURL().c_str(), store_.str().c_str(), display_);
  // No path and nothing in the store, so a server that never answers leaves nothing to fall back
  // on and the update fails.
  EXPECT_FALSE(updater.Update_Firmware(kSerial, 0, "", 0, 0, false));  // nothing stored to fall back on
  HTTPRequest::limits = saved;
  server_.Stop();
  EXPECT_GE(display_.spinner_turns, 5);  // the screen never sat still
  ASSERT_FALSE(display_.spinner_labels.empty());
  EXPECT_EQ(display_.spinner_labels.front(), Updater::kServerWaitLabel);
}

// No transport is started, so the router named by its serial never answers and the only error
// names it.
TEST_F(UpdaterEngineTest, RouterThatIsNotThereIsNamed) {
  Updater updater(server_.BaseURL().c_str(), store_.str().c_str(), display_);
  const std::string path = WriteBird(server_dir_.path() / "given.bird");
  EXPECT_FALSE(updater.Update_Firmware(kSerial, 0, path, 4, kRouter, false));
  EXPECT_EQ(display_.Texts(UpdaterDisplayInterface::Error),
            std::vector<std::string>{"Failed to connect to link module [D272031D]"});
}

// With nothing attached, both discovery calls return empty lists and print no line of any kind.
TEST_F(UpdaterEngineTest, NothingAttachedDiscoversNothing) {
  Updater updater(server_.BaseURL().c_str(), store_.str().c_str(), display_);
  EXPECT_TRUE(updater.Discover_Devices(INVALID).empty());
  EXPECT_TRUE(updater.Discover_HSNetwork_Devices(kRouter, INVALID).empty());
  EXPECT_TRUE(display_.lines.empty());
}

}  // namespace
