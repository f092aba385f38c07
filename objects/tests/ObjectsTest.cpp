// The object API against simulated modules over TCP on loopback: one
// behaviour per test.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "DirectLink.h"
#include "I2CClass.h"
#include "Module.h"
#include "SimTransports.h"
#include "SystemClass.h"

namespace {

using namespace Tolvenar::Helmspire;

using testsupport::Direct;
using testsupport::LoopbackSpec;

// The simulated module.
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 6;  // what it says its address is
constexpr uint8_t kRouterAddress = 2;
constexpr uint8_t kModel = 0x0C;
constexpr uint32_t kVersion = 0x2F020C04;  // 2.12.4, current packing
constexpr uint32_t kBuild = 4242;
constexpr uint32_t kFeatures = 0x80000001;  // bit 31: pooled packets
const std::string kName = "A thirty character module name";  // 30 bytes: two packets

// Protocol numbers the tests name.
constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kUpdateCommand = 95;
constexpr uint8_t kUpdateInit = 0;
constexpr uint8_t kUpdateBytesOption = 10;
// These are the get and set flag bits of a UEI. hasUEI accepts one of them, and the two together
// are refused.
constexpr uint8_t kGetFlag = 0x40;
constexpr uint8_t kSetFlag = 0x80;
constexpr size_t kLargestRawData = 27;  // a packet's 28 data bytes less the command

class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ModuleConfig config;
    config.serial = kSerial;
    config.address = kAddress;
    config.router_address = kRouterAddress;
    config.model = kModel;
    config.version = kVersion;
    config.build = kBuild;
    config.name = kName;
    config.protocol_features = kFeatures;
    config.uei_bytes = true;
    module_ = std::make_shared<sim::Module>(config);
    transport_ = std::make_unique<sim::TcpTransport>(module_, "127.0.0.1", 0);
    ASSERT_TRUE(transport_->Start());
    // Direct() connects straight to the transport, where the default configuration would open the
    // module through a local link server.
    device_.setConfig(Direct());
    ASSERT_EQ(device_.connectFromSpec(LoopbackSpec(kSerial, transport_->port())), aErrNone);
    system_.init(&device_, 0);
  }

  std::shared_ptr<sim::Module> module_;
  std::unique_ptr<sim::TcpTransport> transport_;
  Module device_{2, true, 0};  // an address the module corrects on connecting
  SystemClass system_;
};

TEST_F(ObjectsTest, ConnectingAdoptsTheModulesAddress) {
  EXPECT_TRUE(device_.isConnected());
  EXPECT_EQ(device_.getModuleAddress(), kAddress);
}

TEST_F(ObjectsTest, ConnectedModuleRefusesASecondSpecifier) {
  // A second connect while connected returns aErrBusy and keeps the first link's specifier, which
  // still carries kSerial.
  EXPECT_EQ(device_.connectFromSpec(LoopbackSpec(1, 1)), aErrBusy);
  linkSpec spec{};
  EXPECT_EQ(device_.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.serial_num, kSerial);
}

TEST_F(ObjectsTest, SystemValuesOfEachWidth) {
  uint8_t byte = 0;
  uint32_t word = 0;
  EXPECT_EQ(system_.getModule(&byte), aErrNone);
  EXPECT_EQ(byte, kAddress);
  EXPECT_EQ(system_.getRouter(&byte), aErrNone);
  EXPECT_EQ(byte, kRouterAddress);
  EXPECT_EQ(system_.getModel(&byte), aErrNone);
  EXPECT_EQ(byte, kModel);
  EXPECT_EQ(system_.getVersion(&word), aErrNone);
  EXPECT_EQ(word, kVersion);
  EXPECT_EQ(system_.getSerialNumber(&word), aErrNone);
  EXPECT_EQ(word, kSerial);
  EXPECT_EQ(system_.getBuild(&word), aErrNone);
  EXPECT_EQ(word, kBuild);
  EXPECT_EQ(system_.getProtocolFeatures(&word), aErrNone);
  EXPECT_EQ(word, kFeatures);
}

TEST_F(ObjectsTest, SetsAndCallsReachTheModule) {
  EXPECT_EQ(system_.routeToMe(1), aErrNone);
  // The simulated module counts each routeToMe it receives, so the count shows the call reached
  // the module and was not only acknowledged.
  EXPECT_EQ(module_->GetCounters().route_to_me, 1);
  EXPECT_EQ(system_.reset(), aErrNone);
}

TEST_F(ObjectsTest, OptionTheModuleRefusesGivesItsErrorCode) {
  uint32_t word = 0;
  // The simulated module refuses these two options, and the getter or setter returns the module's
  // error code as is.
  EXPECT_EQ(system_.setLED(1), aErrInvalidOption);
  EXPECT_EQ(system_.getUptime(&word), aErrInvalidOption);
}

TEST_F(ObjectsTest, BytesValueOfTwoPackets) {
  uint8_t name[64];
  size_t count = 0;
  EXPECT_EQ(system_.getName(name, sizeof name, &count), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), count), kName);
}

TEST_F(ObjectsTest, BytesValueLargerThanTheBufferIsRefused) {
  uint8_t small[10];
  size_t count = 0;
  // A 30-byte name cannot fit in 10 bytes, which gives aErrMemory. A null buffer gives aErrParam
  // even though its size is given.
  EXPECT_EQ(system_.getName(small, sizeof small, &count), aErrMemory);
  EXPECT_EQ(system_.getName(nullptr, sizeof small, &count), aErrParam);
}

TEST(EntityBytesCheck, CountMustBeWholeUnits) {
  size_t count = 8;
  // getUEIBytesCheck turns a byte count into a count of units of the given width: 8 bytes of
  // 4-byte units become 2. 7 bytes are not whole units and give aErrMemory.
  EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), aErrNone);
  EXPECT_EQ(count, 2u);
  count = 7;
  EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), aErrMemory);
}

TEST_F(ObjectsTest, BuildNumberByTheInformationQuery) {
  uint32_t build = 0;
  EXPECT_EQ(device_.getBuild(&build), aErrNone);
  EXPECT_EQ(build, kBuild);
}

TEST_F(ObjectsTest, HasUEITellsWhatTheModuleSupports) {
  // The module is asked whether it supports the option. It supports option 10 of the update
  // command and refuses option 11.
  EXPECT_EQ(device_.hasUEI(kUpdateCommand, kUpdateBytesOption, 0, kSetFlag), aErrNone);
  EXPECT_EQ(device_.hasUEI(kUpdateCommand, kUpdateBytesOption + 1, 0, kSetFlag), aErrInvalidOption);
}

TEST_F(ObjectsTest, HasUEIWithBothFlagsIsRefusedWithoutTraffic) {
  const uint64_t before = module_->GetCounters().packets;
  // The flag check is made before anything is sent, so the module's packet counter does not move.
  EXPECT_EQ(device_.hasUEI(kUpdateCommand, kUpdateBytesOption, 0, kGetFlag | kSetFlag), aErrParam);
  EXPECT_EQ(module_->GetCounters().packets, before);
}

TEST_F(ObjectsTest, ClassQuantityAndDebugEcho) {
  uint8_t count = 0;
  EXPECT_EQ(device_.classQuantity(kSystemCommand, &count), aErrNone);
  // The simulated module reports one system entity, and the debug echo is checked only for
  // success.
  EXPECT_EQ(count, 1);
  const uint8_t echo[] = {1, 2, 3};
  EXPECT_EQ(device_.debug(echo, sizeof echo), aErrNone);
}

TEST_F(ObjectsTest, RawPacketsOfAnEntity) {
  EntityClass update;
  update.init(&device_, kUpdateCommand, 0);
  EXPECT_EQ(update.sendPacket(kUpdateCommand, 1, std::array<uint8_t, 1>{kUpdateInit}.data()), aErrNone);
  const uint8_t match[2] = {kUpdateCommand, kUpdateInit};
  // length goes in as the number of match bytes and comes back as the length of the reply that
  // matched.
  uint8_t length = sizeof match, reply[aPACKET_MAX_DATA];
  EXPECT_EQ(update.receivePacket(match, &length, reply), aErrNone);
  EXPECT_EQ(length, 6);  // [95, 0, load base (4)]
}

TEST_F(ObjectsTest, RawPacketsRefuseTooMuchDataAndOddAddresses) {
  uint8_t data[aPACKET_MAX_DATA] = {};
  // 28 data bytes exceed the 27 that fit alongside the command, which gives aErrParam. Odd address
  // 7 gives aErrPacket.
  EXPECT_EQ(device_.getLink()->sendPacket(kAddress, kUpdateCommand, kLargestRawData + 1, data), aErrParam);
  EXPECT_EQ(device_.getLink()->sendPacket(kAddress + 1, kUpdateCommand, 1, data), aErrPacket);
}

TEST_F(ObjectsTest, I2CLimitsAndAnAbsentDevice) {
  I2CClass i2c;
  i2c.init(&device_, 0);
  uint8_t buffer[24];
  EXPECT_EQ(i2c.read(0x10, 24, buffer), aErrSize);  // at most 23 bytes
  EXPECT_EQ(i2c.setSpeed(4), aErrParam);            // speeds 0 to 3
  const uint8_t probe[2] = {0, 0};
  EXPECT_EQ(i2c.write(12, 2, probe), aErrNotFound);  // nobody at that address
}

TEST(ObjectsConnect, LinkWithoutASpecifier) {
  Link link;
  EXPECT_EQ(link.connect(), aErrConfiguration);
}

TEST(ObjectsConnect, ModuleByTheSerialNumberZero) {
  // The serial number 0 is refused by connect with aErrParam. Only discoverAndConnect takes 0, as
  // the first module of a model.
  Module module(2, 0);
  EXPECT_EQ(module.connect(TCPIP, 0), aErrParam);
}

TEST(ObjectsConnect, NobodyListening) {
  Module direct(2, 0);
  direct.setConfig(Direct());
  // Nothing listens on loopback port 1, so the direct connect fails with aErrConnection.
  EXPECT_EQ(direct.connectFromSpec(LoopbackSpec(1, 1)), aErrConnection);
}

TEST(ObjectsRouter, ReachesAModuleBehindTheRouter) {
  constexpr uint32_t kRouterSerial = 0xD272031D;
  constexpr uint32_t kBehindSerial = 0x2181F0EE;
  constexpr uint8_t kBehindAddress = 10;
  sim::ModuleConfig router_config;
  router_config.serial = kRouterSerial;
  router_config.address = kRouterAddress;
  auto router_sim = std::make_shared<sim::Module>(router_config);
  sim::ModuleConfig behind;
  behind.serial = kBehindSerial;
  behind.address = kBehindAddress;
  // The module at address 10 is reachable only through the router simulation's transport.
  router_sim->AddSubModule(std::make_shared<sim::Module>(behind));
  sim::TcpTransport transport(router_sim, "127.0.0.1", 0);
  ASSERT_TRUE(transport.Start());

  Module router(kRouterAddress, true, 0);
  router.setConfig(Direct());
  ASSERT_EQ(router.connectFromSpec(LoopbackSpec(kRouterSerial, transport.port())), aErrNone);
  Module sub(kBehindAddress, true, 0);
  // The sub-module gets no transport of its own and goes over the router's link, yet keeps its own
  // address 10.
  ASSERT_EQ(sub.connectThroughLinkModule(&router), aErrNone);
  EXPECT_EQ(sub.getModuleAddress(), kBehindAddress);
  SystemClass system;
  system.init(&sub, 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kBehindSerial);
  sub.disconnect();
  EXPECT_TRUE(router.isConnected());  // the shared engine link stays for the router
}

}  // namespace
