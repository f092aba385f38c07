// The update entity's protocol against the simulated module over TCP.
#include "UpdaterEntity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "DirectLink.h"
#include "Log.h"
#include "LogCapture.h"
#include "ModuleConnection.h"
#include "RecordingDisplay.h"
#include "SimTransports.h"
#include "aTime.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Tolvenar::Helmspire::Module;

// A BIRD block's data: the big-endian load address, then the payload.
Bytes Block(uint32_t address, const Bytes& payload) {
  // Writes the address most significant byte first: i = 0 shifts by 24, i = 3 by 0. For example,
  // 0x20000400 becomes 20 00 04 00, followed by the payload.
  Bytes data(4 + payload.size());
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), data.begin() + 4);
  return data;
}

Bytes Payload(size_t size) {
  Bytes bytes(size);
  // Byte i is (i * 7 + 3) mod 256. For example, bytes 0, 1, 2 are 3, 10, 17, and byte 40 is 283
  // mod 256 = 27. Shifted or dropped bytes therefore show up as a flash mismatch.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

class UpdaterEntityTest : public ::testing::Test {
 protected:
  // The address is forced to 6 to match device_. Faults are set before the transport starts, so
  // the first exchange already has them. The serial is kept because reconnecting after a restart
  // looks for it.
  void Start(sim::ModuleConfig config = {}, sim::Faults faults = {}) {
    config.address = 6;
    module_ = std::make_shared<sim::Module>(config);
    module_->SetFaults(faults);
    transport_ = std::make_unique<sim::TcpTransport>(module_, "127.0.0.1", 0);
    ASSERT_TRUE(transport_->Start());
    ASSERT_EQ(testsupport::ConnectOverLoopback(device_, config.serial, transport_->port()), aErrNone);
    device_serial_ = config.serial;
    entity_.init(&device_, 0, true, false);
  }

  // Starts the loader, then connects again (the module is away for a
  // moment) as the update flow does.
  void RunLoader() {
    ASSERT_EQ(entity_.LoaderInit(), aErrNone);
    ASSERT_EQ(entity_.LoaderStart(), aErrNone);
    // The deadline is absolute in millisecond ticks: five seconds from now for the restarted
    // module to come back.
    ASSERT_EQ(ReconnectAfterRestart(device_, device_serial_, aTime_GetMSTicks() + 5000), aErrNone);
  }

  // Shared because the transport serves this same simulated module while the test reads its
  // counters and flash.
  std::shared_ptr<sim::Module> module_;
  std::unique_ptr<sim::TcpTransport> transport_;
  Module device_{6, true, 0};
  uint32_t device_serial_ = 0;
  UpdaterEntity entity_;
  testsupport::RecordingDisplay display_;
};

// An empty loader block at 0x20000000 still goes through prepare and transfer. A 27-byte block
// arrives as raw DATA packets of 26 and 1 bytes, and the loader records both blocks in order.
TEST_F(UpdaterEntityTest, LoaderBlocks) {
  Start();
  ASSERT_EQ(entity_.LoaderInit(), aErrNone);
  const Bytes empty = Block(0x20000000, {});
  uint16_t block_size = 0;
  EXPECT_EQ(entity_.TransferPrepare(empty.data(), empty.size(), 0, block_size), aErrNone);
  EXPECT_EQ(block_size, 256);
  EXPECT_EQ(entity_.LoaderTransfer(empty.data(), empty.size()), aErrNone);  // no data, sum 0 checked
  const Bytes loader = Block(0x20000400, Payload(27));
  EXPECT_EQ(entity_.TransferPrepare(loader.data(), loader.size(), 1, block_size), aErrNone);
  EXPECT_EQ(entity_.LoaderTransfer(loader.data(), loader.size()), aErrNone);
  EXPECT_EQ(module_->GetCounters().data_sizes, (std::vector<size_t>{26, 1}));
  EXPECT_EQ(entity_.LoaderStart(), aErrNone);
  const auto blocks = module_->LoaderBlocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], std::make_pair(0x20000000u, Bytes{}));
  EXPECT_EQ(blocks[1], std::make_pair(0x20000400u, Payload(27)));
}

// With a 256-byte block size, 1000 bytes take four WRITEs: 256, 256, 256 and 1000 - 768 = 232.
// Each WRITE adds one progress fraction, ending at 1.0. The progress is opened once and closed
// once.
TEST_F(UpdaterEntityTest, FirmwareInBlocksEachWritten) {
  Start();
  RunLoader();
  const Bytes firmware = Block(0x1000, Payload(1000));
  uint16_t block_size = 0;
  ASSERT_EQ(entity_.TransferPrepare(firmware.data(), firmware.size(), 0, block_size), aErrNone);
  ASSERT_EQ(entity_.FirmwareTransfer(firmware.data(), firmware.size(), block_size, display_), aErrNone);
  EXPECT_EQ(module_->GetCounters().write_counts, (std::vector<uint32_t>{256, 256, 256, 232}));
  EXPECT_EQ(module_->ReadFlash(0x1000, 1000), Payload(1000));
  ASSERT_EQ(display_.fractions.size(), 4u);
  EXPECT_DOUBLE_EQ(display_.fractions.back(), 1.0);
  EXPECT_EQ(display_.progress_events, (std::vector<bool>{true, false}));

  const Bytes nothing = Block(0x8000, {});
  ASSERT_EQ(entity_.TransferPrepare(nothing.data(), nothing.size(), 0, block_size), aErrNone);
  EXPECT_EQ(entity_.FirmwareTransfer(nothing.data(), nothing.size(), block_size, display_), aErrNone);
  EXPECT_EQ(module_->GetCounters().write_counts.size(), 4u);  // no WRITE for an empty block
}

// Log level 0 enables no log packages, yet the failed check and the failed transfer still reach
// the log. A wrong sum ends the transfer with aErrInvalidOption before any WRITE.
TEST_F(UpdaterEntityTest, WrongSumIsReportedEvenWithoutLogPackages) {
  sim::Faults faults;
  faults.wrong_sum_once = true;
  Start({}, faults);
  testsupport::LogCapture log(0);
  RunLoader();
  const Bytes firmware = Block(0x1000, Payload(10));
  uint16_t block_size = 0;
  entity_.TransferPrepare(firmware.data(), firmware.size(), 0, block_size);
  EXPECT_EQ(entity_.FirmwareTransfer(firmware.data(), firmware.size(), block_size, display_), aErrInvalidOption);
  EXPECT_TRUE(log.Contains("\nNETWORK: Unable to validate transfer [00] ["));
  EXPECT_TRUE(log.Contains("NETWORK: Failed to transfer firmware\n"));
  EXPECT_TRUE(module_->GetCounters().write_counts.empty());
}

// A single wrong accepted count costs one resend and the data still lands. After that the fault
// repeats: the second transfer resends kMaxResends + 1 more times, added to the earlier one, then
// fails with aErrPacket.
TEST_F(UpdaterEntityTest, WrongAcceptedCountsAreResentButNotForEver) {
  sim::Faults once;
  once.wrong_count = 1;
  Start({}, once);
  RunLoader();
  const Bytes firmware = Block(0x1000, Payload(30));
  uint16_t block_size = 0;
  entity_.TransferPrepare(firmware.data(), firmware.size(), 0, block_size);
  EXPECT_EQ(entity_.FirmwareTransfer(firmware.data(), firmware.size(), block_size, display_), aErrNone);
  EXPECT_EQ(module_->GetCounters().data_resends, 1u);
  EXPECT_EQ(module_->ReadFlash(0x1000, 30), Payload(30));

  sim::Faults always;
  always.wrong_count = 2;
  module_->SetFaults(always);
  entity_.TransferPrepare(firmware.data(), firmware.size(), 0, block_size);
  EXPECT_EQ(entity_.FirmwareTransfer(firmware.data(), firmware.size(), block_size, display_), aErrPacket);
  EXPECT_EQ(module_->GetCounters().data_resends, 1u + UpdaterEntity::kMaxResends + 1);
}

// TransferPrepare overwrites the caller's 99 with the module's 0. FirmwareTransfer then refuses
// with aErrRange before any DATA or WRITE is sent.
TEST_F(UpdaterEntityTest, BlockSizeZeroIsRefused) {
  sim::ModuleConfig config;
  config.block_size = 0;
  Start(config);
  RunLoader();
  const Bytes firmware = Block(0x1000, Payload(70000));
  uint16_t block_size = 99;
  ASSERT_EQ(entity_.TransferPrepare(firmware.data(), firmware.size(), 0, block_size), aErrNone);
  EXPECT_EQ(block_size, 0);
  EXPECT_EQ(entity_.FirmwareTransfer(firmware.data(), firmware.size(), block_size, display_), aErrRange);
  EXPECT_TRUE(module_->GetCounters().write_counts.empty());
  EXPECT_TRUE(module_->GetCounters().data_sizes.empty());
}

// A nonzero prepare status makes TransferPrepare fail with aErrInvalidOption, and a nonzero write
// status does the same for FirmwareTransfer. SetFaults replaces the whole set, so prepare_status
// is cleared in the same struct.
TEST_F(UpdaterEntityTest, PrepareAndWriteErrors) {
  sim::Faults faults;
  faults.prepare_status = 3;
  Start({}, faults);
  RunLoader();
  const Bytes firmware = Block(0x1000, Payload(10));
  uint16_t block_size = 0;
  EXPECT_EQ(entity_.TransferPrepare(firmware.data(), firmware.size(), 0, block_size), aErrInvalidOption);
  faults.prepare_status = 0;
  faults.write_status = 2;
  module_->SetFaults(faults);
  ASSERT_EQ(entity_.TransferPrepare(firmware.data(), firmware.size(), 0, block_size), aErrNone);
  EXPECT_EQ(entity_.FirmwareTransfer(firmware.data(), firmware.size(), block_size, display_), aErrInvalidOption);
}

// Once both checks pass, 700 bytes travel as UEI bytes in pooled packets, so the module records no
// raw DATA packet while the flash still matches.
TEST_F(UpdaterEntityTest, UEIBytesDataAndPooledPackets) {
  sim::ModuleConfig config;
  config.uei_bytes = true;
  config.protocol_features = 0x80000000;
  Start(config);
  RunLoader();
  EXPECT_EQ(entity_.CheckUEIDataSupport(), aErrNone);
  EXPECT_TRUE(entity_.UsesUEIData());
  EXPECT_EQ(entity_.CheckPooledPacketsSupport(), aErrNone);
  const Bytes firmware = Block(0x4000, Payload(700));
  uint16_t block_size = 0;
  ASSERT_EQ(entity_.TransferPrepare(firmware.data(), firmware.size(), 0, block_size), aErrNone);
  ASSERT_EQ(entity_.FirmwareTransfer(firmware.data(), firmware.size(), block_size, display_), aErrNone);
  EXPECT_EQ(module_->ReadFlash(0x4000, 700), Payload(700));
  EXPECT_TRUE(module_->GetCounters().data_sizes.empty());  // no raw DATA packets
}

// Without UEI bytes on the module, the check fails and the entity keeps raw DATA packets; the
// pooled-packets check still succeeds.
TEST_F(UpdaterEntityTest, WithoutUEIBytesSupportRawPacketsRemain) {
  Start();
  RunLoader();
  EXPECT_EQ(entity_.CheckUEIDataSupport(), aErrInvalidOption);
  EXPECT_FALSE(entity_.UsesUEIData());
  EXPECT_EQ(entity_.CheckPooledPacketsSupport(), aErrNone);
}

// A module that is not a tidy peer: every answer twice, or an unrelated
// packet before each. The loader and firmware still arrive byte for byte,
// each block written exactly once with its own count.
struct UntidyPeer {
  // Becomes the suffix of the test name in the instantiation below.
  const char* name;
  sim::Faults faults;
};

sim::Faults Duplicating() {
  sim::Faults faults;
  faults.duplicate_replies = true;
  return faults;
}

sim::Faults Chattering() {
  sim::Faults faults;
  faults.unrelated_before_reply = true;
  return faults;
}

// Reuses the fixture's Start and RunLoader, with the fault set taken from the parameter.
class UntidyPeerTest : public UpdaterEntityTest, public ::testing::WithParamInterface<UntidyPeer> {};

TEST_P(UntidyPeerTest, TransfersArriveWhole) {
  Start({}, GetParam().faults);
  RunLoader();
  module_->SetFaults(GetParam().faults);  // the restarted loader behaves the same
  const Bytes firmware = Block(0x1000, Payload(600));
  uint16_t block_size = 0;
  ASSERT_EQ(entity_.TransferPrepare(firmware.data(), firmware.size(), 0, block_size), aErrNone);
  EXPECT_EQ(block_size, 256);
  ASSERT_EQ(entity_.FirmwareTransfer(firmware.data(), firmware.size(), block_size, display_), aErrNone);
  // 600 bytes at 256 per block: 256, 256 and 600 - 512 = 88, each written once.
  EXPECT_EQ(module_->GetCounters().write_counts, (std::vector<uint32_t>{256, 256, 88}));
  EXPECT_EQ(module_->ReadFlash(0x1000, 600), Payload(600));
  // A second transfer shows that stray or duplicate answers left over from the first are not taken
  // as replies to the next block.
  const Bytes second = Block(0x2000, Payload(30));
  ASSERT_EQ(entity_.TransferPrepare(second.data(), second.size(), 0, block_size), aErrNone);
  EXPECT_EQ(block_size, 256);
  ASSERT_EQ(entity_.FirmwareTransfer(second.data(), second.size(), block_size, display_), aErrNone);
  EXPECT_EQ(module_->ReadFlash(0x2000, 30), Payload(30));
}

INSTANTIATE_TEST_SUITE_P(Entity, UntidyPeerTest,
                         ::testing::Values(UntidyPeer{"duplicated_answers", Duplicating()},
                                           UntidyPeer{"unrelated_packets", Chattering()}),
                         [](const auto& info) { return std::string(info.param.name); });

// However the restarting module leaves its connection (a reset, an orderly
// close, or silently forgotten), LoaderStart finds the loader again.
class RestartStyleTest : public UpdaterEntityTest, public ::testing::WithParamInterface<sim::Restart> {};

// silent_load drops the answer to LOAD, so LoaderStart has to reconnect on its own. The module
// must then be running its loader and accept a transfer.
TEST_P(RestartStyleTest, LoaderStartReconnectsWhenTheAnswerIsLost) {
  sim::ModuleConfig config;
  config.restart = GetParam();
  sim::Faults faults;
  faults.silent_load = true;
  Start(config, faults);
  ASSERT_EQ(entity_.LoaderInit(), aErrNone);
  EXPECT_EQ(entity_.LoaderStart(), aErrNone);  // the loader's greeting after reconnecting
  EXPECT_TRUE(device_.isConnected());
  EXPECT_TRUE(module_->RunningLoader());
  uint16_t block_size = 0;
  const Bytes firmware = Block(0x1000, Payload(40));
  ASSERT_EQ(entity_.TransferPrepare(firmware.data(), firmware.size(), 0, block_size), aErrNone);
  EXPECT_EQ(entity_.FirmwareTransfer(firmware.data(), firmware.size(), block_size, display_), aErrNone);
}

TEST_P(RestartStyleTest, AnsweredLoadThenTheLoaderOnANewConnection) {
  sim::ModuleConfig config;
  config.restart = GetParam();
  Start(config);
  RunLoader();
  const Bytes firmware = Block(0x1000, Payload(40));
  uint16_t block_size = 0;
  ASSERT_EQ(entity_.TransferPrepare(firmware.data(), firmware.size(), 0, block_size), aErrNone);
  EXPECT_EQ(entity_.FirmwareTransfer(firmware.data(), firmware.size(), block_size, display_), aErrNone);
  EXPECT_EQ(module_->ReadFlash(0x1000, 40), Payload(40));
}

INSTANTIATE_TEST_SUITE_P(Entity, RestartStyleTest,
                         ::testing::Values(sim::Restart::Reset, sim::Restart::Close, sim::Restart::Silent),
                         [](const auto& info) {
                           // Silent is the only value left after Reset and Close.
                           switch (info.param) {
                             case sim::Restart::Reset: return std::string("reset");
                             case sim::Restart::Close: return std::string("orderly_close");
                             default: return std::string("silent");
                           }
                         });

// A restart that ends the connection, with a reset or an orderly close,
// drops the link; the reboot waits for that, not for its time bound.
class DroppingRestartTest : public RestartStyleTest {};

// Reset and close both end the connection. The reboot must notice the drop and return well inside
// five seconds, with the device disconnected and the loader no longer running.
TEST_P(DroppingRestartTest, RebootWaitsForTheLinkToDrop) {
  sim::ModuleConfig config;
  config.restart = GetParam();
  Start(config);
  RunLoader();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(entity_.LoaderReboot(display_), aErrNone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(device_.isConnected());
  EXPECT_FALSE(module_->RunningLoader());
  EXPECT_GE(display_.spinner_turns, 2);  // turned, then cleared
}

INSTANTIATE_TEST_SUITE_P(Entity, DroppingRestartTest, ::testing::Values(sim::Restart::Reset, sim::Restart::Close),
                         [](const auto& info) {
                           return std::string(info.param == sim::Restart::Reset ? "reset" : "orderly_close");
                         });

// The module sits at address 10 behind a router at address 2. The last init argument here is true,
// where the direct tests pass false.
TEST(UpdaterEntityRouter, RebootThroughARouterTakesOneRound) {
  sim::ModuleConfig router_config;
  router_config.serial = 0xD272031D;
  router_config.address = 2;
  auto router_sim = std::make_shared<sim::Module>(router_config);
  sim::ModuleConfig behind;
  behind.serial = 0x2181F0EE;
  behind.address = 10;
  auto sub_sim = std::make_shared<sim::Module>(behind);
  router_sim->AddSubModule(sub_sim);
  sim::TcpTransport transport(router_sim, "127.0.0.1", 0);
  ASSERT_TRUE(transport.Start());
  Module router(2, true, 0);
  ASSERT_EQ(testsupport::ConnectOverLoopback(router, 0xD272031D, transport.port()), aErrNone);
  Module sub(10, true, 0);
  ASSERT_EQ(sub.connectThroughLinkModule(&router), aErrNone);
  UpdaterEntity entity;
  entity.init(&sub, 0, true, true);
  testsupport::RecordingDisplay display;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(entity.LoaderReboot(display), aErrNone);
  // Rebooting takes a single wait round under 800 ms. The device stays connected because the
  // router's own link never drops.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_EQ(display.spinner_turns, 2);  // one round, then cleared
  EXPECT_TRUE(sub.isConnected());
}

}  // namespace
