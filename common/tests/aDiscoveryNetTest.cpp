// TCP/IP and link-server discovery against real responders. Discovery
// multicasts and broadcasts, so these tests run only inside a network
// namespace of their own (started through tools/run-in-netns.sh).
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "SimTransports.h"
#include "DiscoveryCollector.h"
#include "aDiscovery.h"
#include "aMulticast.h"
#include "zBeaconInterface.h"

namespace {

// Loopback address in network byte order, the order the discovery calls take interfaces in.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Parses a dotted-quad text into a network-order address.
uint32_t Address(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

using Collected = testsupport::DiscoveryCollector;
// Discovery callback from the shared collector; with take cleared the specs are still recorded but
// none are counted, and with stop set the search ends after the first.
constexpr auto collect = &testsupport::DiscoveryCollector::Collect;

class NetDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test aborts here unless the namespace script has set the variable to "1".
    ASSERT_STREQ(getenv("HELMSPIRE_IN_NETNS"), "1") << "must run inside its own network namespace";
  }
};

std::shared_ptr<sim::Module> SimModule(uint32_t serial, uint8_t address, uint8_t model) {
  sim::ModuleConfig config;
  config.serial = serial;
  config.address = address;
  config.model = model;
  return std::make_shared<sim::Module>(config);
}

TEST_F(NetDiscovery, TCPIPFindsSimulatedModules) {
  auto first = SimModule(0x40F5849A, 6, 0x0C);
  auto second = SimModule(0x0A1B2C3D, 8, 0x02);
  // Port 0 gives each transport its own port, read back through port() below.
  sim::TcpTransport a(first, "0.0.0.0", 0), b(second, "0.0.0.0", 0);
  ASSERT_TRUE(a.Start() && b.Start() && a.StartDiscoveryResponder() && b.StartDiscoveryResponder());

  Collected collected;
  // The search goes out on loopback, yet both replies are expected to carry the address 192.0.2.1.
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &collected, kLoopback), 2);
  ASSERT_EQ(collected.specs.size(), 2u);
  for (const linkSpec& spec : collected.specs) {
    const bool is_first = spec.serial_num == 0x40F5849A;
    EXPECT_EQ(spec.type, TCPIP);
    // A module reached directly over TCP/IP is its own router: router equals module and
    // router_serial equals the serial.
    EXPECT_EQ(spec.router_serial, spec.serial_num);
    EXPECT_EQ(spec.module, is_first ? 6u : 8u);
    EXPECT_EQ(spec.router, spec.module);
    EXPECT_EQ(spec.model, is_first ? 0x0Cu : 0x02u);
    EXPECT_EQ(spec.port, is_first ? a.port() : b.port());
    EXPECT_EQ(spec.address, Address("192.0.2.1"));
    // Bytes 32 to 127 of each 128-byte spec must stay zero.
    for (size_t i = 32; i < 128; ++i) EXPECT_EQ(reinterpret_cast<const uint8_t*>(&spec)[i], 0);
  }

  Collected take_none;
  take_none.take = false;
  // Interface 0 still reaches both responders; with take cleared both specs are seen but the count
  // is 0.
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &take_none, 0), 0);
  EXPECT_EQ(take_none.specs.size(), 2u);
  // An unknown serial yields null; a found spec is owned by the caller and must be freed with
  // aLinkSpec_Destroy.
  EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x12345678, kLoopback), nullptr);
  linkSpec* found = aDiscovery_FindModule(TCPIP, 0x0A1B2C3D, kLoopback);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->port, b.port());
  aLinkSpec_Destroy(&found);
  // Last: the replies it does not wait for may reach a later search.
  Collected stop_first;
  stop_first.stop = true;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &stop_first, Address("192.0.2.1")), 1);
  EXPECT_EQ(stop_first.specs.size(), 1u);
}

// Answers come to one fixed port, where only one socket receives each: two
// searches at once (two runs of the tool updating side by side) take turns
// instead of taking each other's answers.
TEST_F(NetDiscovery, SearchesAtOnceEachFindEveryModule) {
  // Three modules with consecutive serials at addresses 10, 12 and 14.
  std::vector<std::shared_ptr<sim::Module>> modules;
  std::vector<std::unique_ptr<sim::TcpTransport>> transports;
  for (uint8_t i = 0; i < 3; ++i) {
    modules.push_back(SimModule(0x1A000001 + i, static_cast<uint8_t>(10 + 2 * i), 0x0C));
    transports.push_back(std::make_unique<sim::TcpTransport>(modules.back(), "0.0.0.0", 0));
    ASSERT_TRUE(transports.back()->Start() && transports.back()->StartDiscoveryResponder());
  }
  Collected collected[3];
  std::vector<std::thread> searches;
  for (Collected& each : collected)
    searches.emplace_back([&each] { aDiscovery_EnumerateModules(TCPIP, collect, &each, kLoopback); });
  for (std::thread& search : searches) search.join();
  for (const Collected& each : collected) EXPECT_EQ(each.specs.size(), 3u);
}

// Answers discovery requests with a 12-byte datagram.
TEST_F(NetDiscovery, ShortReplyHasNoModel) {
  // A bare UDP socket stands in for a module, joined to the discovery group on port 9888.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9888);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ip_mreq group{};
  group.imr_multiaddr.s_addr = Address("232.2.2.2");
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);
  std::thread responder([fd] {
    pollfd p{fd, POLLIN, 0};
    // Waits up to three seconds, so the thread ends even if no request arrives and join cannot
    // hang.
    if (poll(&p, 1, 3000) != 1) return;
    uint8_t request[16];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
    const uint8_t reply[12] = {0, 4, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
    // The answer goes back to the searcher's address but on port 9889 rather than the port the
    // request came from.
    from.sin_port = htons(9889);
    sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  });
  Collected collected;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &collected, 0), 1);
  responder.join();
  close(fd);
  ASSERT_EQ(collected.specs.size(), 1u);
  // With only 12 bytes the model comes out as 0xFF.
  EXPECT_EQ(collected.specs[0].model, 0xFFu);
  EXPECT_EQ(collected.specs[0].serial_num, 0x12345678u);
  EXPECT_EQ(collected.specs[0].port, 0x1234u);
}

// A link server's local responder: holds request port 9850 + offset and
// answers each request with its spec on reply port 9950 + offset.
class LocalResponder {
 public:
  // Requests are read on the local group at the request port plus offset; replies go to the same
  // group at the reply port plus offset, the last Create argument marking the sending handle.
  LocalResponder(int offset, linkSpec spec) : spec_(spec) {
    const uint32_t group = Address(aDISCOVERY_LOCAL_GROUP);
    requests_ = aMulticast_Create(kLoopback, group, static_cast<uint16_t>(aDISCOVERY_LOCAL_PORT + offset), false);
    replies_ = aMulticast_Create(kLoopback, group, static_cast<uint16_t>(aDISCOVERY_LOCAL_REPLY_PORT + offset), true);
    thread_ = std::thread([this] {
      while (!stopping_) {
        uint8_t request[16];
        // Only four-byte requests are answered, with the whole spec.
        if (aMulticast_Receive(requests_, request, sizeof request) == 4)
          aMulticast_Send(replies_, &spec_, sizeof spec_);
      }
    });
  }
  // The thread is joined before the handles are destroyed, so it never receives or sends on a
  // closed handle.
  ~LocalResponder() {
    stopping_ = true;
    thread_.join();
    aMulticast_Destroy(&requests_);
    aMulticast_Destroy(&replies_);
  }
  // True only when both multicast handles were created.
  bool ok() const { return requests_ && replies_; }

 private:
  linkSpec spec_;
  aMulticast* requests_ = nullptr;
  aMulticast* replies_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Builds a server spec with only type, serial, address and port set, all else zero.
linkSpec ServerSpec(uint32_t serial, const char* address, uint32_t port, linkType type) {
  linkSpec spec{};
  spec.type = type;
  spec.serial_num = serial;
  spec.address = Address(address);
  spec.port = port;
  return spec;
}

TEST_F(NetDiscovery, LocalServersOnLoopback) {
  LocalResponder same_a(0, ServerSpec(0x40F5849A, "127.0.0.1", 7000, NETWORK_TCPIP));
  LocalResponder same_b(1, ServerSpec(0x40F5849A, "127.0.0.1", 7000, NETWORK_TCPIP));
  LocalResponder remote(2, ServerSpec(0x11111111, "192.0.2.1", 7001, NETWORK_USB));
  LocalResponder other(3, ServerSpec(0x22222222, "127.0.0.1", 7002, NETWORK_USB));
  ASSERT_TRUE(same_a.ok() && same_b.ok() && remote.ok() && other.ok());
  Collected collected;
  EXPECT_EQ(aDiscovery_EnumerateModules(NETWORK, collect, &collected, kLoopback), 2);
  ASSERT_EQ(collected.specs.size(), 2u);  // the twin once; the non-loopback one not at all
  // Results are expected in responder offset order.
  EXPECT_EQ(collected.specs[0].serial_num, 0x40F5849Au);
  EXPECT_EQ(collected.specs[1].serial_num, 0x22222222u);
  // Interface 0 still finds the loopback server, and its type NETWORK_USB comes back unchanged.
  linkSpec* found = aDiscovery_FindModule(NETWORK, 0x22222222, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->type, NETWORK_USB);
  aLinkSpec_Destroy(&found);
}

// A link server's beacon, publishing its spec on UDP 8585.
zactor_t* Beacon(const linkSpec& spec) {
  // Creates a zbeacon actor, configures it for the beacon port and reads back its hostname reply
  // so the pipe stays in step before publishing.
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
  char* host = zstr_recv(beacon);
  zstr_free(&host);
  // Publishes the raw spec bytes every 50 milliseconds until the caller destroys the actor.
  zsock_send(beacon, "sbi", "PUBLISH", &spec, sizeof spec, 50);
  return beacon;
}

TEST_F(NetDiscovery, RemoteServersByBeacon) {
  // The lock fixes the interface for beacons created while it is held; it is released once both
  // exist.
  ASSERT_TRUE(zBeaconInterface_setAndLock("192.0.2.1"));
  zactor_t* first = Beacon(ServerSpec(0x40F5849A, "192.0.2.1", 7000, NETWORK_SERIAL));
  zactor_t* twin = Beacon(ServerSpec(0x40F5849A, "192.0.2.7", 7000, NETWORK_SERIAL));
  zBeaconInterface_unlock();
  Collected collected;
  EXPECT_EQ(aDiscovery_EnumerateModules(NETWORK, collect, &collected, Address("192.0.2.1")), 2);
  // Each server once, however often it beaconed; one serial at two addresses twice.
  ASSERT_EQ(collected.specs.size(), 2u);
  // The twin shares the serial but differs in address, so both are counted.
  EXPECT_NE(collected.specs[0].address, collected.specs[1].address);
  EXPECT_EQ(collected.specs[0].type, NETWORK_SERIAL);
  zactor_destroy(&first);
  zactor_destroy(&twin);
}

// A rack of servers, each beaconing many times a second: every one is heard
// before the search ends.
TEST_F(NetDiscovery, EveryServerOfABusyNetworkIsHeard) {
  // Forty servers with distinct serials and ports 7000 to 7039; the count must be exact, so none
  // may be missed or repeated.
  constexpr uint32_t kServers = 40;
  ASSERT_TRUE(zBeaconInterface_setAndLock("192.0.2.1"));
  std::vector<zactor_t*> beacons;
  for (uint32_t i = 0; i < kServers; ++i)
    beacons.push_back(Beacon(ServerSpec(0x51000000 + i, "192.0.2.1", static_cast<uint16_t>(7000 + i), NETWORK_TCPIP)));
  zBeaconInterface_unlock();
  Collected collected;
  EXPECT_EQ(aDiscovery_EnumerateModules(NETWORK, collect, &collected, Address("192.0.2.1")), kServers);
  for (zactor_t*& beacon : beacons) zactor_destroy(&beacon);
}

}  // namespace
