// The object API against simulated modules over TCP on loopback.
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

class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ModuleConfig config;
    config.serial = 0x40F5849A;
    config.address = 6;
    config.router_address = 2;
    config.model = 0x0C;
    config.version = 0x2F020C04;
    config.build = 4242;
    config.name = "A thirty character module name";  // 30 bytes: two packets
    config.protocol_features = 0x80000001;
    config.uei_bytes = true;
    module_ = std::make_shared<sim::Module>(config);
    transport_ = std::make_unique<sim::TcpTransport>(module_, "127.0.0.1", 0);
    ASSERT_TRUE(transport_->Start());
    device_.setConfig(Direct());
    ASSERT_EQ(device_.connectFromSpec(LoopbackSpec(0x40F5849A, transport_->port())), aErrNone);
    system_.init(&device_, 0);
  }

  std::shared_ptr<sim::Module> module_;
  std::unique_ptr<sim::TcpTransport> transport_;
  Module device_{2, true, 0};  // the module says its own address is 6
  SystemClass system_;
};

TEST_F(ObjectsTest, ConnectingAdoptsTheModuleAddress) {
  EXPECT_TRUE(device_.isConnected());
  EXPECT_EQ(device_.getModuleAddress(), 6);
  EXPECT_EQ(device_.connectFromSpec(LoopbackSpec(1, 1)), aErrBusy);
  linkSpec spec{};
  EXPECT_EQ(device_.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.serial_num, 0x40F5849Au);
}

TEST_F(ObjectsTest, SystemValues) {
  uint8_t byte = 0;
  uint32_t word = 0;
  EXPECT_EQ(system_.getModule(&byte), aErrNone);
  EXPECT_EQ(byte, 6);
  EXPECT_EQ(system_.getRouter(&byte), aErrNone);
  EXPECT_EQ(byte, 2);
  EXPECT_EQ(system_.getModel(&byte), aErrNone);
  EXPECT_EQ(byte, 0x0C);
  EXPECT_EQ(system_.getVersion(&word), aErrNone);
  EXPECT_EQ(word, 0x2F020C04u);
  EXPECT_EQ(system_.getSerialNumber(&word), aErrNone);
  EXPECT_EQ(word, 0x40F5849Au);
  EXPECT_EQ(system_.getBuild(&word), aErrNone);
  EXPECT_EQ(word, 4242u);
  EXPECT_EQ(system_.getProtocolFeatures(&word), aErrNone);
  EXPECT_EQ(word, 0x80000001u);
  EXPECT_EQ(system_.routeToMe(1), aErrNone);
  EXPECT_EQ(module_->GetCounters().route_to_me, 1);
  EXPECT_EQ(system_.reset(), aErrNone);
  // An option the module refuses: its error reply's code.
  EXPECT_EQ(system_.setLED(1), aErrInvalidOption);
  EXPECT_EQ(system_.getUptime(&word), aErrInvalidOption);
}

TEST_F(ObjectsTest, BytesValues) {
  uint8_t name[64];
  size_t count = 0;
  EXPECT_EQ(system_.getName(name, sizeof name, &count), aErrNone);
  EXPECT_EQ(count, 30u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), count), "A thirty character module name");
  uint8_t small[10];
  EXPECT_EQ(system_.getName(small, sizeof small, &count), aErrMemory);
  EXPECT_EQ(system_.getName(nullptr, 10, &count), aErrParam);
  size_t words = 8;
  EXPECT_EQ(EntityClass::getUEIBytesCheck(&words, 4), aErrNone);
  EXPECT_EQ(words, 2u);
  words = 7;
  EXPECT_EQ(EntityClass::getUEIBytesCheck(&words, 4), aErrMemory);
}

TEST_F(ObjectsTest, ModuleInformation) {
  uint32_t build = 0;
  EXPECT_EQ(device_.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 4242u);
  EXPECT_EQ(device_.hasUEI(95, 10, 0, 0x80), aErrNone);
  EXPECT_EQ(device_.hasUEI(95, 11, 0, 0x80), aErrInvalidOption);
  const uint64_t before = module_->GetCounters().packets;
  EXPECT_EQ(device_.hasUEI(95, 10, 0, 0xC0), aErrParam);
  EXPECT_EQ(module_->GetCounters().packets, before);  // refused without traffic
  uint8_t count = 0;
  EXPECT_EQ(device_.classQuantity(3, &count), aErrNone);
  EXPECT_EQ(count, 1);
  const uint8_t echo[] = {1, 2, 3};
  EXPECT_EQ(device_.debug(echo, sizeof echo), aErrNone);
}

TEST_F(ObjectsTest, RawPacketsAndI2C) {
  EntityClass update;
  update.init(&device_, 95, 0);
  EXPECT_EQ(update.sendPacket(95, 1, std::array<uint8_t, 1>{0}.data()), aErrNone);
  const uint8_t match[2] = {95, 0};
  uint8_t length = 2, reply[28];
  EXPECT_EQ(update.receivePacket(match, &length, reply), aErrNone);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(device_.getLink()->sendPacket(6, 95, 28, reply), aErrParam);
  EXPECT_EQ(device_.getLink()->sendPacket(7, 95, 1, reply), aErrPacket);

  I2CClass i2c;
  i2c.init(&device_, 0);
  uint8_t buffer[24];
  EXPECT_EQ(i2c.read(0x10, 24, buffer), aErrSize);
  EXPECT_EQ(i2c.setSpeed(4), aErrParam);
  const uint8_t probe[2] = {0, 0};
  EXPECT_EQ(i2c.write(12, 2, probe), aErrNotFound);  // nobody at that address
}

TEST(ObjectsConnect, RefusedConnections) {
  Link link;
  EXPECT_EQ(link.connect(), aErrConfiguration);  // no specifier
  Module module(2, 0);
  EXPECT_EQ(module.connect(TCPIP, 0), aErrParam);
  linkSpec unreachable = LoopbackSpec(1, 1);
  Module direct(2, 0);
  direct.setConfig(Direct());
  EXPECT_EQ(direct.connectFromSpec(unreachable), aErrConnection);
  Module shared(2, 0);  // the default configuration wants a link server
  EXPECT_EQ(shared.connectFromSpec(unreachable), aErrConfiguration);
}

TEST(ObjectsRouter, ReachesAModuleBehindTheRouter) {
  sim::ModuleConfig router_config;
  router_config.serial = 0xD272031D;
  router_config.address = 2;
  auto router_sim = std::make_shared<sim::Module>(router_config);
  sim::ModuleConfig behind;
  behind.serial = 0x2181F0EE;
  behind.address = 10;
  router_sim->AddSubModule(std::make_shared<sim::Module>(behind));
  sim::TcpTransport transport(router_sim, "127.0.0.1", 0);
  ASSERT_TRUE(transport.Start());

  Module router(2, true, 0);
  router.setConfig(Direct());
  ASSERT_EQ(router.connectFromSpec(LoopbackSpec(0xD272031D, transport.port())), aErrNone);
  Module sub(10, true, 0);
  ASSERT_EQ(sub.connectThroughLinkModule(&router), aErrNone);
  EXPECT_EQ(sub.getModuleAddress(), 10);
  SystemClass system;
  system.init(&sub, 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, 0x2181F0EEu);
  sub.disconnect();
  EXPECT_TRUE(router.isConnected());  // the shared engine link stays for the router
}

}  // namespace
