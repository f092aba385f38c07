// The broker's book of clients on its own, with time as a parameter: what
// each client can make it hold, whose turn comes next, and when a pooled
// write expires.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aServerRouting.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Get(uint8_t option) { return {2, 3, 3, static_cast<uint8_t>(0x40 | option), 0}; }

// Packet `sequence` of a bytes write of option 32, more following or not.
Bytes Chunk(uint8_t sequence, bool more) {
  Bytes packet = {2, 28, 3, 0xA0, 0};
  packet.insert(packet.end(), 24, 'x');
  packet.push_back(static_cast<uint8_t>((sequence & 0x7F) | (more ? 0x80 : 0)));
  return packet;
}

void Take(ServerRouting& routing, const std::string& who, const Bytes& frame, uint32_t now = 0, int connection = -1) {
  routing.Take(who, connection, frame.data(), frame.size(), now);
}

TEST(ServerRoutingBook, EachClientHoldsABoundedQueue) {
  ServerRouting routing;
  for (int i = 0; i < 100000; ++i) Take(routing, "flooder", Get(8));
  EXPECT_EQ(routing.Queued(), ServerRouting::kMaxQueued);
  Take(routing, "other", Get(9));
  EXPECT_EQ(routing.Queued(), ServerRouting::kMaxQueued + 1) << "one client's flood took another's place";
}

TEST(ServerRoutingBook, ClientsTakeTurnsAndOneRequestIsOutAtATime) {
  ServerRouting routing;
  for (int i = 0; i < 5; ++i) Take(routing, "a", Get(8));
  Take(routing, "b", Get(9));
  Take(routing, "c", Get(7));
  std::vector<std::string> order;
  for (std::optional<ServerRequest> request = routing.Next(); request; request = routing.Next()) {
    EXPECT_FALSE(routing.Next()) << "a second request while one is out";
    order.push_back(request->identity);
    routing.Done();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "a", "a", "a", "a"}));
}

TEST(ServerRoutingBook, APooledWriteIsOneRequestWithItsIdentity) {
  ServerRouting routing;
  Take(routing, "writer", Chunk(0, true));
  Take(routing, "writer", Get(8));  // another request of the same client
  Take(routing, "writer", Chunk(1, true));
  Take(routing, "writer", Chunk(3, true));  // out of sequence: dropped
  Take(routing, "writer", Chunk(2, false));
  std::optional<ServerRequest> first = routing.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packets, (std::vector<Bytes>{Get(8)}));
  routing.Done();
  std::optional<ServerRequest> write = routing.Next();
  ASSERT_TRUE(write);
  EXPECT_EQ(write->identity, "writer");
  EXPECT_EQ(write->packets, (std::vector<Bytes>{Chunk(0, true), Chunk(1, true), Chunk(2, false)}));
}

// A continuing packet that opens no write (its sequence is not 0) is an
// ordinary request: it goes to the module and queues nothing else.
TEST(ServerRoutingBook, AStrayContinuingPacketIsOneRequest) {
  ServerRouting routing;
  Take(routing, "stray", Chunk(5, true));
  std::optional<ServerRequest> request = routing.Next();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->packets.size(), 1u);
  routing.Done();
  EXPECT_FALSE(routing.Next());
  EXPECT_EQ(routing.Clients(), 0u);
}

TEST(ServerRoutingBook, APooledWriteExpiresOnlyWhenQuiet) {
  const struct {
    const char* name;
    uint32_t gap_ms;  // between packets
    bool survives;
  } cases[] = {
      {"packets every second", 1000, true},
      {"quiet for 3 s", ServerRouting::kPoolQuietMs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRouting routing;
    uint32_t now = 0;
    for (uint8_t sequence = 0; sequence < 20; ++sequence) {
      Take(routing, "writer", Chunk(sequence, true), now);
      now += c.gap_ms;
      routing.Expire(now);
      if (!c.survives) break;
    }
    EXPECT_EQ(routing.PooledPackets(), c.survives ? 20u : 0u);
  }
}

TEST(ServerRoutingBook, AnEndlessPooledWriteIsBounded) {
  ServerRouting routing;
  for (size_t i = 0; i < 3 * ServerRouting::kMaxPoolPackets; ++i)
    Take(routing, "writer", Chunk(static_cast<uint8_t>(i), true));
  EXPECT_LT(routing.PooledPackets(), ServerRouting::kMaxPoolPackets);
}

TEST(ServerRoutingBook, ADepartedConnectionTakesItsClientsAlong) {
  ServerRouting routing;
  const Bytes enable = {2, 7, 93, 0x81, 0, 2, 3, 12, 0};
  for (int connection = 0; connection < 50; ++connection) {
    const std::string who = "ghost" + std::to_string(connection);
    Take(routing, who, enable, 0, connection);
    Take(routing, who, Chunk(0, true), 0, connection);
    Take(routing, who, Get(8), 0, connection);
  }
  EXPECT_EQ(routing.Subscribers().size(), 50u);
  for (int connection = 0; connection < 50; ++connection) routing.Forget(connection);
  EXPECT_TRUE(routing.Subscribers().empty());
  EXPECT_EQ(routing.Clients(), 0u);
  EXPECT_EQ(routing.Queued(), 0u);
  std::optional<ServerRequest> request = routing.Next();
  EXPECT_FALSE(request) << "a departed client's request was served";
}

// A socket number in use again means the connection that had it is gone.
TEST(ServerRoutingBook, AReusedConnectionNumberReplacesItsOldClient) {
  ServerRouting routing;
  Take(routing, "old", {2, 7, 93, 0x81, 0, 2, 3, 12, 0}, 0, 7);
  Take(routing, "new", Get(8), 0, 7);
  EXPECT_TRUE(routing.Subscribers().empty());
}

TEST(ServerRoutingBook, ForceRouteFromAClientIsBlocked) {
  ServerRouting routing;
  Take(routing, "a", {175, 1, 0});
  EXPECT_FALSE(routing.Next());
  Take(routing, "a", {175, 2, 0, 0});  // not the one-byte command: forwarded
  EXPECT_TRUE(routing.Next());
}

}  // namespace
