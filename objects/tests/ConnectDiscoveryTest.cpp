// Connecting by discovery over TCP/IP; runs inside its own network
// namespace.
#include <gtest/gtest.h>

#include "ConnectChecks.h"
#include "DirectLink.h"

namespace {

using namespace Tolvenar::Helmspire;

TEST(ConnectDiscovery, FindsTheModuleBySerialNumberOrModel) {
  ASSERT_STREQ(getenv("HELMSPIRE_IN_NETNS"), "1") << "must run inside its own network namespace";
  sim::ModuleConfig other = connectchecks::Config();
  other.serial = 0x2181F0EE;
  other.model = 0x02;
  auto hub = std::make_shared<sim::Module>(other);
  auto controller = std::make_shared<sim::Module>(connectchecks::Config());
  sim::TcpTransport hub_transport(hub, "192.0.2.1", 0);
  sim::TcpTransport transport(controller, "192.0.2.1", 0);
  for (sim::TcpTransport* t : {&hub_transport, &transport}) {
    ASSERT_TRUE(t->Start());
    ASSERT_TRUE(t->StartDiscoveryResponder());
  }

  Module by_serial(2, true, 0);
  by_serial.setConfig(testsupport::Direct());
  EXPECT_EQ(by_serial.connect(TCPIP, 0x0BADBEEF), aErrNotFound);
  ASSERT_EQ(by_serial.connect(TCPIP, connectchecks::kSerial), aErrNone);
  connectchecks::ExpectTheSimulatedModule(by_serial);
  by_serial.disconnect();

  // Serial number 0: the first module of the model asked for.
  Module by_model(2, true, 0x0C);
  by_model.setConfig(testsupport::Direct());
  ASSERT_EQ(by_model.discoverAndConnect(TCPIP, 0), aErrNone);
  connectchecks::ExpectTheSimulatedModule(by_model);
}

// With the default configuration a module is opened through a local link
// server; another module object of the same module then finds that server
// (the other family of link types) and shares the module through it.
TEST(ConnectDiscovery, SharedThroughALocalLinkServer) {
  ASSERT_STREQ(getenv("HELMSPIRE_IN_NETNS"), "1") << "must run inside its own network namespace";
  auto controller = std::make_shared<sim::Module>(connectchecks::Config());
  sim::TcpTransport transport(controller, "192.0.2.1", 0);
  ASSERT_TRUE(transport.Start());
  ASSERT_TRUE(transport.StartDiscoveryResponder());

  Module owner(2, true, 0);
  ASSERT_EQ(owner.connect(TCPIP, connectchecks::kSerial), aErrNone);
  aNetConfig config;
  owner.getConfig(&config);
  EXPECT_NE(config.assignedPort, 0);
  connectchecks::ExpectTheSimulatedModule(owner);

  Module sharer(2, true, 0);
  ASSERT_EQ(sharer.connect(TCPIP, connectchecks::kSerial), aErrNone);
  linkSpec spec{};
  sharer.getLinkSpecifier(&spec);
  EXPECT_EQ(spec.type, static_cast<uint32_t>(NETWORK_TCPIP));
  EXPECT_EQ(spec.port, config.assignedPort);
  connectchecks::ExpectTheSimulatedModule(sharer);
  connectchecks::ExpectTheSimulatedModule(owner);
  // Both are clients of a server: a reset connects them to it again.
  for (Module* module : {&owner, &sharer}) {
    ASSERT_EQ(module->getLink()->reset(), aErrNone);
    connectchecks::ExpectTheSimulatedModule(*module);
  }
}

}  // namespace
