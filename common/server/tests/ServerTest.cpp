// The network server against the simulated module, with raw ZeroMQ clients
// that send exactly the frames a test wants, and client links.
#include <set>
#include <string>
#include <thread>

#include "ServerFixture.h"
#include "aDiscovery.h"
#include "aLinkSpec.h"

namespace servertest {
namespace {

constexpr uint8_t kForceRoute = 175;
constexpr uint8_t kStreams = 93;
constexpr int kQuietMs = 500;

// Packet i of n of a name written as a bytes value: 24 bytes each, the
// trailer's bit 7 set while more follow, its sequence counting mod 128.
Bytes NamePacket(int i, int n, uint8_t fill) {
  const size_t bytes = i < n - 1 ? 24 : 5;
  Bytes packet = {kModuleAddress, static_cast<uint8_t>(3 + bytes + 1), kSystem, 0xA0, 0};
  packet.insert(packet.end(), bytes, fill);
  packet.push_back(static_cast<uint8_t>((i % 128) | (i < n - 1 ? 0x80 : 0)));
  return packet;
}

Bytes StreamControl(uint8_t option_byte, uint8_t command, uint8_t option) {
  return {kModuleAddress, 7, kStreams, option_byte, 0, kModuleAddress, command, option, 0};
}

TEST_F(ServerTest, EachClientGetsItsOwnReplies) {
  Serve(Config());
  RawClient a(port_), b(port_);
  constexpr int kRequests = 30;
  for (int i = 0; i < kRequests; ++i) {
    a.Send(SystemGet(8));  // model
    b.Send(SystemGet(9));  // serial number
  }
  for (auto [client, option] : {std::pair<RawClient*, uint8_t>{&a, 8}, {&b, 9}}) {
    for (int i = 0; i < kRequests; ++i) {
      const std::optional<Bytes> reply = client->Receive(5000);
      ASSERT_TRUE(reply) << "reply " << i << " of option " << int(option);
      ASSERT_GE(reply->size(), 4u);
      EXPECT_EQ((*reply)[3], option) << "another client's reply";
    }
    EXPECT_FALSE(client->Receive(kQuietMs)) << "more replies than requests";
  }
}

TEST_F(ServerTest, MalformedMessagesAreDropped) {
  Serve(Config());
  RawClient client(port_);
  const uint64_t before = ModulePackets();
  for (const Bytes& message : {Bytes(31, 2), Bytes{2}, Bytes{2, 5, 3, 0x48, 0}}) client.Send(message);
  EXPECT_FALSE(client.Receive(kQuietMs));
  EXPECT_EQ(ModulePackets(), before);
  client.Send(SystemGet(8));  // and the server still serves
  EXPECT_TRUE(client.Receive(3000));
}

TEST_F(ServerTest, ForceRouteFromAClientIsNeitherForwardedNorAnswered) {
  Serve(Config());
  RawClient client(port_);
  const int routed = module_->GetCounters().force_route;  // as the device link left it
  client.Send({kForceRoute, 1, static_cast<uint8_t>(routed == 1 ? 0 : 1)});
  EXPECT_FALSE(client.Receive(kQuietMs));
  EXPECT_EQ(module_->GetCounters().force_route, routed);
  client.Send(SystemGet(8));  // no reply was queued for it: this one is next
  const std::optional<Bytes> reply = client.Receive(3000);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[3], 8);
}

// Stream packets leave in frames of whole packets at the module's heartbeat,
// to every client that ever enabled streaming.
TEST_F(ServerTest, StreamFramesReachEverySubscriber) {
  sim::ModuleConfig config = Config();
  config.heartbeat_seconds = 1;
  Serve(config);
  RawClient a(port_), b(port_), bystander(port_);
  a.Send(StreamControl(0x81, kSystem, 12));
  ASSERT_TRUE(a.Receive(3000));
  b.Send(StreamControl(0x81, kSystem, 13));
  ASSERT_TRUE(b.Receive(3000));
  b.Send(StreamControl(0x82, kSystem, 13));  // a disable: b stays a subscriber
  ASSERT_TRUE(b.Receive(3000));
  ASSERT_TRUE(module_->SendStreamSample(kSystem, 12, 0, 3, 1234));
  ASSERT_TRUE(module_->SendStreamSample(kSystem, 12, 0, 3, 5678));
  for (RawClient* client : {&a, &b}) {
    Bytes received;
    for (int frames = 0; frames < 4 && received.size() < 2 * 19; ++frames) {
      const std::optional<Bytes> frame = client->Receive(3000);
      if (!frame) break;
      received.insert(received.end(), frame->begin(), frame->end());
    }
    // Two packets: [2, 17, 3, 12, 0x40, 3, timestamp (8), value (4), 0].
    ASSERT_EQ(received.size(), 38u);
    EXPECT_EQ(Bytes(received.begin(), received.begin() + 6), (Bytes{kModuleAddress, 17, kSystem, 12, 0x40, 3}));
    EXPECT_EQ(Bytes(received.begin() + 14, received.begin() + 18), (Bytes{0, 0, 0x04, 0xD2}));
    EXPECT_EQ(Bytes(received.begin() + 33, received.begin() + 37), (Bytes{0, 0, 0x16, 0x2E}));
  }
  EXPECT_FALSE(bystander.Receive(kQuietMs));
}

TEST_F(ServerTest, APooledBytesWriteReachesTheModuleAsOneBurst) {
  Serve(Config());
  RawClient writer(port_), other(port_);
  const uint64_t before = ModulePackets();
  writer.Send(NamePacket(0, 3, 'a'));
  writer.Send(NamePacket(1, 3, 'b'));
  other.Send(SystemGet(8));  // served while the pool waits
  ASSERT_TRUE(other.Receive(3000));
  EXPECT_EQ(ModulePackets(), before + 1) << "a pooled packet went ahead";
  EXPECT_FALSE(writer.Receive(kQuietMs));
  writer.Send(NamePacket(2, 3, 'c'));
  const std::optional<Bytes> reply = writer.Receive(3000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Bytes{kModuleAddress, 3, kSystem, 0xE0, 0}));
  EXPECT_EQ(ModulePackets(), before + 4);
  EXPECT_EQ(module_->Config().name, std::string(24, 'a') + std::string(24, 'b') + std::string(5, 'c'));
  EXPECT_FALSE(writer.Receive(kQuietMs));
  EXPECT_FALSE(other.Receive(kQuietMs));
}

// Sequence numbers have seven bits: packets 0 to 127, then 0 and 1.
TEST_F(ServerTest, A130PacketPooledWriteIsDeliveredWhole) {
  Serve(Config());
  RawClient writer(port_);
  constexpr int kPackets = 130;
  std::string expected;
  for (int i = 0; i < kPackets; ++i) {
    const Bytes packet = NamePacket(i, kPackets, static_cast<uint8_t>('A' + i % 26));
    expected.append(packet.begin() + 5, packet.end() - 1);
    writer.Send(packet);
  }
  const std::optional<Bytes> reply = writer.Receive(5000);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[3], 0xE0);
  EXPECT_EQ(module_->Config().name, expected);
}

// A reply of one data byte is three bytes long, like the server's own
// command frames; it still reaches its client.
TEST_F(ServerTest, AReplyOfOneDataByteReachesItsClient) {
  Serve(Config());
  RawClient client(port_);
  client.Send({kModuleAddress, 1, 23});  // the debug echo of nothing but its command
  const std::optional<Bytes> reply = client.Receive(3000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Bytes{kModuleAddress, 1, 23}));
}

// A bytes value read back comes as several packets, each one reply.
TEST_F(ServerTest, AThreePacketBytesReplyReachesTheClientWhole) {
  sim::ModuleConfig config = Config();
  config.name = std::string(60, 'n');  // 24 + 24 + 12 bytes
  Serve(config);
  RawClient client(port_);
  client.Send(SystemGet(32));
  std::string name;
  for (int i = 0; i < 3; ++i) {
    const std::optional<Bytes> reply = client.Receive(3000);
    ASSERT_TRUE(reply) << "packet " << i;
    name.append(reply->begin() + 5, reply->end() - 1);
  }
  EXPECT_EQ(name, config.name);
  EXPECT_FALSE(client.Receive(kQuietMs));
}

// A request the module never answers is dropped after its wait; the
// replies of the others still find their askers.
TEST_F(ServerTest, AnUnansweredRequestConfusesNoReply) {
  Serve(Config());
  RawClient a(port_), b(port_);
  a.Send({0x10, 3, kSystem, kGet | 8, 0});  // nobody at address 0x10
  b.Send(SystemGet(9));
  const std::optional<Bytes> b_reply = b.Receive(5000);
  ASSERT_TRUE(b_reply);
  EXPECT_EQ((*b_reply)[3], 9);
  EXPECT_FALSE(a.Receive(kQuietMs));
  a.Send(SystemGet(8));
  const std::optional<Bytes> a_reply = a.Receive(3000);
  ASSERT_TRUE(a_reply);
  EXPECT_EQ((*a_reply)[3], 8);
}

struct Found {
  std::vector<linkSpec> specs;
};

bool collect(const linkSpec* spec, bool* taken, void* reference) {
  static_cast<Found*>(reference)->specs.push_back(*spec);
  *taken = true;
  return true;
}

TEST_F(ServerTest, LoopbackDiscoveryOnlyOnceTheModelIsSet) {
  StartModule(Config());
  StartServer();
  Found before;
  aDiscovery_Enumerate_aNetModules(collect, &before, kLoopback);
  EXPECT_TRUE(before.specs.empty()) << "model 0 was announced";
  aServer_SetModel(server_, kModel);
  // Every time: the responder listens whenever an asker might be waiting.
  for (int round = 0; round < 5; ++round) {
    Found again;
    aDiscovery_Enumerate_aNetModules(collect, &again, kLoopback);
    EXPECT_EQ(again.specs.size(), 1u) << "round " << round;
  }
  Found after;
  aDiscovery_Enumerate_aNetModules(collect, &after, kLoopback);
  ASSERT_EQ(after.specs.size(), 1u);
  const linkSpec& spec = after.specs[0];
  EXPECT_EQ(spec.type, static_cast<uint32_t>(NETWORK_TCPIP));
  EXPECT_EQ(spec.serial_num, kSerial);
  EXPECT_EQ(spec.module, kModuleAddress);
  EXPECT_EQ(spec.model, kModel);
  EXPECT_EQ(spec.address, kLoopback);
  EXPECT_EQ(spec.port, port_);
}

TEST_F(ServerTest, BeaconDiscoveryOnTheNetworkInterface) {
  in_addr interface{};
  inet_pton(AF_INET, "192.0.2.1", &interface);
  StartModule(Config());
  StartServer(false, interface.s_addr);
  uint32_t used = 0;
  aServer_GetInterface(server_, &used);
  EXPECT_EQ(used, interface.s_addr);
  Found none;
  aDiscovery_Enumerate_aNetModules(collect, &none, interface.s_addr);
  EXPECT_TRUE(none.specs.empty()) << "model 0 was announced";
  aServer_SetModel(server_, kModel);
  Found found;
  aDiscovery_Enumerate_aNetModules(collect, &found, interface.s_addr);
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.specs[0].address, interface.s_addr);
  EXPECT_EQ(found.specs[0].port, port_);
  // What discovery announced connects.
  aLinkRef client = aLink_CreateClient(found.specs[0].address, static_cast<uint16_t>(found.specs[0].port), 0);
  ASSERT_NE(client, 0u);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(client, kModuleAddress, &model), aErrNone);
  EXPECT_EQ(model, kModel);
  aLink_Destroy(&client);
}

TEST_F(ServerTest, ClientLinksAndAStopWithClientsStillConnected) {
  Serve(Config());
  aLinkRef first = aLink_CreateClient(kLoopback, port_, 0);
  aLinkRef second = aLink_CreateClient(kLoopback, port_, 0);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  uint8_t address = 0, model = 0;
  EXPECT_EQ(_aLink_GetModuleAddress(first, &address), aErrNone);
  EXPECT_EQ(address, kModuleAddress);
  EXPECT_EQ(_aLink_GetModel(second, kModuleAddress, &model), aErrNone);
  EXPECT_EQ(model, kModel);
  const uint32_t start = aTime_GetMSTicks();
  aServer_Destroy(&server_);
  aLink_Destroy(&device_);
  EXPECT_NE(_aLink_GetModel(first, kModuleAddress, &model), aErrNone);
  aLink_Destroy(&first);
  aLink_Destroy(&second);
  EXPECT_LT(aTime_GetMSTicks() - start, 10000u);
}

// The serving process talks to its module through its own server, and the
// device link goes with that client link.
TEST_F(ServerTest, CreateServerServesTheDeviceLinkThroughItsOwnClient) {
  StartModule(Config());
  uint16_t port = 0;
  uint32_t interface = 0;
  aLinkRef client = aLink_CreateServer(device_, &port, &interface, true);
  ASSERT_NE(client, 0u);
  EXPECT_NE(port, 0);
  EXPECT_EQ(interface, kLoopback);
  Found found;
  aDiscovery_Enumerate_aNetModules(collect, &found, kLoopback);
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.specs[0].model, kModel);  // asked through the client link
  RawClient other(port);
  other.Send(SystemGet(9));
  EXPECT_TRUE(other.Receive(3000));
  // A second device link to the module cannot be made while it is served.
  EXPECT_EQ(aLink_CreateTCPIP(kSerial, kLoopback, tcp_->port()), 0u);
  aLink_Destroy(&client);
  device_ = 0;  // went with the client link
  EXPECT_EQ(aLink_GetStatus(client), aLINK_INVALID);
  aLinkRef again = aLink_CreateTCPIP(kSerial, kLoopback, tcp_->port());
  EXPECT_NE(again, 0u) << "the served device link outlived its client";
  aLink_Destroy(&again);
}

}  // namespace
}  // namespace servertest
