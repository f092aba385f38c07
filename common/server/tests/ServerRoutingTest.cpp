// Replies reach the client whose request they answer, whatever other
// clients send and whatever the module sends unasked; what a client can
// make the server hold is bounded. Raw DEALER clients send exactly the
// frames a hostile or unlucky peer would.
#include <arpa/inet.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "ServerFixture.h"
#include "aDiscovery.h"
#include "aLinkSpec.h"

namespace servertest {
namespace {

constexpr int kQuietMs = 500;
constexpr uint8_t kAbsent = 0x10;
constexpr uint8_t kFactory = 94;
constexpr uint8_t kUpdate = 95;

Bytes Be32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

// The module's whole answer to SystemGet(option), to the byte.
Bytes Answer(const sim::ModuleConfig& config, uint8_t option) {
  Bytes value;
  switch (option) {
    case 7: value = Be32(config.version); break;
    case 8: value = {config.model}; break;
    case 9: value = Be32(config.serial); break;
    case 43: value = Be32(config.build); break;
    default: ADD_FAILURE() << "no answer known for option " << int(option);
  }
  Bytes answer = {kModuleAddress, static_cast<uint8_t>(3 + value.size()), kSystem, option, 0};
  answer.insert(answer.end(), value.begin(), value.end());
  return answer;
}

class ServerRoutingTest : public ServerTest {
 protected:
  // Asks and expects exactly its own answer.
  void ExpectOwnAnswer(RawClient& client, uint8_t option, const char* who) {
    client.Send(SystemGet(option));
    const std::optional<Bytes> reply = client.Receive(5000);
    ASSERT_TRUE(reply) << who << ": no answer";
    EXPECT_EQ(*reply, Answer(module_->Config(), option)) << who << ": another request's answer";
  }
};

// A frame that queues no reply of its own (a continuing bytes packet with
// no write open, a malformed frame) must not shift anyone's replies.
TEST_F(ServerRoutingTest, StrayFramesShiftNoReply) {
  Serve(Config());
  Bytes continuing = {kModuleAddress, 28, kSystem, 0xA0, 0};
  continuing.insert(continuing.end(), 24, 0x7A);
  continuing.push_back(0x85);  // more follows, sequence 5: no write is open
  Bytes short_continuing = {kModuleAddress, 27, kSystem, 0xA0, 0};
  short_continuing.insert(short_continuing.end(), 23, 0x7A);
  short_continuing.push_back(0x80);
  const struct {
    const char* name;
    Bytes frame;
  } strays[] = {
      {"28-byte continuing packet", continuing},
      {"27-byte continuing packet", short_continuing},
      {"31-byte frame", Bytes(31, 2)},
      {"length byte too large", {kModuleAddress, 9, kSystem}},
  };
  RawClient a(port_), b(port_), stray(port_);
  for (const auto& c : strays) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) stray.Send(c.frame);
    ExpectOwnAnswer(a, 8, "a");
    ExpectOwnAnswer(b, 9, "b");
    EXPECT_FALSE(stray.Receive(kQuietMs)) << "the stray sender got an answer";
  }
  RawClient late(port_);
  ExpectOwnAnswer(late, 43, "a client that came later");
}

// What the module sends unasked, or too late for its request's wait, is
// nobody's reply.
TEST_F(ServerRoutingTest, UnaskedAndLatePacketsReachNobody) {
  Serve(Config());
  RawClient a(port_), b(port_);
  // Looks like an answer to a get of option 8, but nobody asked.
  ASSERT_TRUE(module_->SendUnasked({kSystem, 8, 0, 0x55}));
  ASSERT_TRUE(module_->SendUnasked({kSystem, 12, 0, 1, 2}));
  aTime_MSSleep(200);
  ExpectOwnAnswer(a, 8, "a after unasked packets");

  sim::Faults late;
  late.late_reply_once_ms = 2600;  // the server waits 2 s
  module_->SetFaults(late);
  a.Send(SystemGet(9));
  aTime_MSSleep(50);
  ExpectOwnAnswer(b, 8, "b behind a late answer");
  EXPECT_FALSE(a.Receive(kQuietMs)) << "the late answer was delivered";
  for (int i = 0; i < 5; ++i) {
    ExpectOwnAnswer(a, 43, "a afterwards");
    ExpectOwnAnswer(b, 7, "b afterwards");
  }
}

// Three clients check every answer to the byte while a fourth floods
// ordinary requests, sends stray continuing frames and leaves with its
// requests still queued.
TEST_F(ServerRoutingTest, InterleavedClientsGetTheirOwnWhileAnotherFloods) {
  Serve(Config());
  constexpr int kRequests = 1500;
  constexpr int kFlood = 20000;
  std::atomic<int> flood_answers{0}, flood_wrong{0};
  std::thread flooder([&] {
    RawClient flood(port_);
    Bytes stray = {kModuleAddress, 28, kSystem, 0xA0, 0};
    stray.insert(stray.end(), 24, 0x7A);
    stray.push_back(0x85);
    for (int i = 0; i < kFlood; ++i) {
      flood.Send(i % 100 == 99 ? stray : SystemGet(43));
      while (std::optional<Bytes> reply = flood.Receive(0)) {
        ++flood_answers;
        if (*reply != Answer(module_->Config(), 43)) ++flood_wrong;
      }
    }
    // Leaves with requests queued.
  });
  const struct {
    uint8_t option;
    const char* name;
  } clients[] = {{8, "model"}, {9, "serial"}, {7, "version"}};
  std::vector<std::thread> askers;
  std::atomic<int> wrong{0}, missing{0};
  for (const auto& c : clients) {
    askers.emplace_back([&, c] {
      RawClient client(port_);
      const Bytes expected = Answer(module_->Config(), c.option);
      for (int i = 0; i < kRequests; ++i) {
        client.Send(SystemGet(c.option));
        const std::optional<Bytes> reply = client.Receive(5000);
        if (!reply) ++missing;
        else if (*reply != expected) ++wrong;
      }
      if (client.Receive(kQuietMs)) ++wrong;  // more answers than requests
    });
  }
  for (std::thread& asker : askers) asker.join();
  flooder.join();
  EXPECT_EQ(wrong, 0) << "answers that were another request's";
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(flood_wrong, 0);
  EXPECT_GT(flood_answers, 0);
  RawClient after(port_);
  ExpectOwnAnswer(after, 9, "a client after the flood");
}

// A client asking an address where nobody answers costs every other client
// at most one wait per request, not its whole queue; and a client that has
// gone takes its queue with it.
TEST_F(ServerRoutingTest, ClientsTakeTurns) {
  Serve(Config());
  RawClient b(port_);
  {
    RawClient absent(port_);
    for (int i = 0; i < 50; ++i) absent.Send({kAbsent, 3, kSystem, kGet | 8, 0});
    aTime_MSSleep(100);
    const auto start = std::chrono::steady_clock::now();
    ExpectOwnAnswer(b, 8, "b behind 50 unanswered requests");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  }  // the asker leaves with its requests queued
  aTime_MSSleep(300);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ExpectOwnAnswer(b, 9, "b after the asker left");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6))
      << "the departed client's requests were still served";
}

// A full-length packet that is not a UEI bytes packet is a whole exchange,
// whatever its last byte: a factory-data write is answered, and a 28-byte
// factory-data answer is one reply that swallows nothing after it.
TEST_F(ServerRoutingTest, FullLengthNonUEIPacketsAreWholeExchanges) {
  Serve(Config());
  RawClient client(port_), other(port_);
  Bytes write = {kModuleAddress, 28, kFactory, 0x51};
  for (int i = 0; i < 26; ++i) write.push_back(static_cast<uint8_t>(0xE0 + i));  // ends in 0xF9
  client.Send(write);
  std::optional<Bytes> ack = client.Receive(3000);
  ASSERT_TRUE(ack) << "the write was not answered";
  EXPECT_EQ(*ack, (Bytes{kModuleAddress, 2, kFactory, 0x51}));
  sim::Faults twice;
  twice.duplicate_replies = true;  // the answer's copy must not join it
  module_->SetFaults(twice);
  client.Send({kModuleAddress, 2, kFactory, 0x41});
  const std::optional<Bytes> data = client.Receive(3000);
  ASSERT_TRUE(data);
  Bytes answer = {kModuleAddress, 28, kFactory, 0x01};
  answer.insert(answer.end(), write.begin() + 4, write.end());
  EXPECT_EQ(*data, answer);
  EXPECT_FALSE(client.Receive(kQuietMs)) << "more than one reply";
  ExpectOwnAnswer(other, 8, "the next client");
}

// A pooled write abandoned half-way expires on a quiet server, and the
// client's later requests are answered.
TEST_F(ServerRoutingTest, AnAbandonedPooledWriteExpires) {
  Serve(Config());
  RawClient writer(port_);
  for (int i = 0; i < 2; ++i) {
    Bytes packet = {kModuleAddress, 28, kSystem, 0xA0, 0};
    packet.insert(packet.end(), 24, 'w');
    packet.push_back(static_cast<uint8_t>(0x80 | i));
    writer.Send(packet);
  }
  aTime_MSSleep(4000);
  for (int i = 0; i < 5; ++i) ExpectOwnAnswer(writer, 8, "the writer");
}

// A served module that restarts is connected again; while it is away it
// is not announced.
TEST_F(ServerRoutingTest, ARestartedModuleIsServedAgain) {
  sim::ModuleConfig config = Config();
  config.restart_ms = 2000;
  Serve(config);
  RawClient client(port_);
  ExpectOwnAnswer(client, 43, "before the restart");
  client.Send({kModuleAddress, 2, kUpdate, 6});  // REBOOT
  aTime_MSSleep(800);
  struct Found {
    int count = 0;
    static bool collect(const linkSpec*, bool* taken, void* reference) {
      ++static_cast<Found*>(reference)->count;
      *taken = true;
      return true;
    }
  } away;
  aDiscovery_Enumerate_aNetModules(Found::collect, &away, kLoopback);
  EXPECT_EQ(away.count, 0) << "announced while its link was down";
  const auto start = std::chrono::steady_clock::now();
  std::optional<Bytes> reply;
  while (!reply && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    client.Send(SystemGet(43));
    reply = client.Receive(2500);
  }
  ASSERT_TRUE(reply) << "not served again within 10 s";
  EXPECT_EQ(*reply, Answer(module_->Config(), 43));  // the build it restarted into
  Found back;
  aDiscovery_Enumerate_aNetModules(Found::collect, &back, kLoopback);
  EXPECT_EQ(back.count, 1);
}

// Listening TCP sockets on 127.0.0.1 in this network namespace.
int LoopbackListeners() {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.rfind("0100007F:", 0) == 0) ++count;
  }
  return count;
}

// Only the frontend listens: the server's and the client stream's own
// pairs are out of reach of every other process.
TEST_F(ServerRoutingTest, OnlyTheFrontendListens) {
  StartModule(Config());
  const int before = LoopbackListeners();
  StartServer();
  aServer_SetModel(server_, kModel);
  aLinkRef client = aLink_CreateClient(kLoopback, port_, 0);
  ASSERT_NE(client, 0u);
  EXPECT_EQ(LoopbackListeners() - before, 1);
  aLink_Destroy(&client);
}

// A server for this host only listens on loopback whatever interface it is
// given, and reports loopback, so that its own client finds it.
TEST_F(ServerRoutingTest, ALocalServerGivenARealInterfaceUsesLoopback) {
  in_addr interface{};
  inet_pton(AF_INET, "192.0.2.1", &interface);
  StartModule(Config());
  uint16_t port = 0;
  uint32_t used = interface.s_addr;
  aLinkRef client = aLink_CreateServer(device_, &port, &used, true);
  ASSERT_NE(client, 0u);
  EXPECT_EQ(used, kLoopback);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(client, kModuleAddress, &model), aErrNone);
  aLink_Destroy(&client);
  device_ = 0;  // went with the client link
}

// A client link to a server can be reset like any other link.
TEST_F(ServerRoutingTest, AClientLinkResets) {
  StartModule(Config());
  uint16_t port = 0;
  uint32_t interface = 0;
  aLinkRef client = aLink_CreateServer(device_, &port, &interface, true);
  ASSERT_NE(client, 0u);
  ASSERT_EQ(aLink_Reset(client), aErrNone);
  EXPECT_EQ(aLink_GetStatus(client), aLINK_RUNNING);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(client, kModuleAddress, &model), aErrNone);
  EXPECT_EQ(model, kModel);
  aLink_Destroy(&client);
  device_ = 0;
}

// The served device link goes while the module streams: its filter must
// be off before the server is freed (AddressSanitizer shows a use after
// free otherwise; the window is narrow, hence the rounds).
TEST_F(ServerRoutingTest, DestroyWhileStreaming) {
  StartModule(Config());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    aLinkRef device = round == 0 ? device_ : aLink_CreateTCPIP(kSerial, kLoopback, tcp_->port());
    ASSERT_NE(device, 0u);
    uint16_t port = 0;
    uint32_t interface = 0;
    aLinkRef client = aLink_CreateServer(device, &port, &interface, true);
    ASSERT_NE(client, 0u);
    RawClient subscriber(port);
    subscriber.Send({kModuleAddress, 7, 93, 0x81, 0, kModuleAddress, kSystem, 12, 0});
    ASSERT_TRUE(subscriber.Receive(3000));
    std::atomic<bool> streaming{true};
    std::thread samples([&] {
      for (uint32_t i = 0; streaming; ++i) module_->SendStreamSample(kSystem, 12, 0, 3, i);
    });
    aTime_MSSleep(50);
    aLink_Destroy(&client);
    aTime_MSSleep(20);
    streaming = false;
    samples.join();
  }
  device_ = 0;
}

}  // namespace
}  // namespace servertest
