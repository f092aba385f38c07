// The link engine over caller-made streams with a scripted peer, and over
// TCP on loopback; also run under ThreadSanitizer.
#include "aLink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "FdCapture.h"
#include "ScriptedStream.h"
#include "TcpListener.h"
#include "aDebug.h"
#include "aPacketLog.h"
#include "aTime.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::ScriptedTransport;

// Route packets from address 0xAF with one data byte: the link writes kRouteOn when it starts, and
// SetUp waits for exactly these three bytes. StopSendsRouteOffLast expects kRouteOff to be the
// only thing written by Stop.
const Bytes kRouteOn = {0xAF, 0x01, 0x01};
const Bytes kRouteOff = {0xAF, 0x01, 0x00};

// One group of synchronisation requests as the link is expected to write it: six 0xAD 0x00 pairs,
// 12 bytes in all. Tests count whole groups with Count, so a partial group never matches.
Bytes SyncRequests() {
  Bytes bytes;
  for (int i = 0; i < 6; ++i) bytes.insert(bytes.end(), {0xAD, 0x00});
  return bytes;
}

// Slides one byte at a time and counts matches that overlap. For example, 14 bytes holding seven
// requests contain the 12-byte group at offsets 0 and 2, giving 2. The loop bound stops any
// comparison from reading past the end, so a needle longer than the haystack gives 0.
size_t Count(const Bytes& haystack, const Bytes& needle) {
  size_t count = 0;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + i)) ++count;
  return count;
}

// Polls every 5 ms until the condition holds or about ms milliseconds pass. The final check after
// the loop still counts a condition that became true during the last sleep.
bool WaitFor(const std::function<bool()>& condition, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (condition()) return true;
    aTime_MSSleep(5);
  }
  return condition();
}

// Each test gets a link over a fresh scripted transport. Through transport_ the test feeds bytes
// to the link, scripts replies, gates or fails writes and reads back everything the link wrote.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Create fills transport_ with the scripted peer and returns the stream that the link reads
    // and writes.
    aStream* stream = ScriptedTransport::Create(&transport_);
    link_ = aLink_Create(stream);
    ASSERT_NE(link_, 0u);
    // The route-on bytes are written by the link itself at start. Clearing them afterwards leaves
    // each test seeing only the bytes its own steps cause.
    ASSERT_TRUE(WaitFor([this] { return transport_->Written() == kRouteOn; }));
    transport_->ClearWritten();
  }
  void TearDown() override {
    // aLink_Destroy takes the ref's address; the registry test shows it sets the ref to 0.
    if (link_) aLink_Destroy(&link_);
  }
  aPacket* Await(uint32_t ms = 2000) { return aLink_AwaitPacket(link_, ms); }

  ScriptedTransport* transport_ = nullptr;
  aLinkRef link_ = 0;
};

// The fed bytes are two packets in wire form (address, length, data): address 4 with no data, then
// address 6 with 11 22 33.
TEST_F(LinkTest, PacketsInAndOut) {
  transport_->Feed({0x04, 0x00, 0x06, 0x03, 0x11, 0x22, 0x33});
  aPacket* empty = Await();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->address, 4);
  EXPECT_EQ(empty->dataSize, 0);
  aPacket_Destroy(&empty);
  aPacket* three = Await();
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->data[2], 0x33);
  aPacket_Destroy(&three);

  const uint8_t data[] = {3, 0x48, 0x20};
  aPacket* request = aPacket_CreateWithData(6, 3, data);
  EXPECT_EQ(aLink_PutPacket(link_, request), aErrNone);
  aPacket_Destroy(&request);
  // An outgoing packet goes out in the same form: 6, length 3, then its three data bytes.
  EXPECT_TRUE(WaitFor([this] { return transport_->Written() == Bytes{6, 3, 3, 0x48, 0x20}; }));
  EXPECT_EQ(aLink_GetStatus(link_), aLINK_RUNNING);
}

// Two packets from address 6 carry 00 01 and 00 00. The link answers them with 00 03 and 00 02, in
// that order, and queues neither, so a 100 ms Await finds nothing.
TEST_F(LinkTest, HeartbeatIsAnsweredAndNotQueued) {
  transport_->Feed({0x06, 0x02, 0x00, 0x01, 0x06, 0x02, 0x00, 0x00});
  EXPECT_TRUE(WaitFor([this] {
    return transport_->Written() == Bytes{0x06, 0x02, 0x00, 0x03, 0x06, 0x02, 0x00, 0x02};
  }));
  EXPECT_EQ(Await(100), nullptr);
}

// A single odd address byte counts as lost framing: the link writes a request group and reports
// aLINK_SYNCHRONISING.
TEST_F(LinkTest, OddAddressStartsASynchronisation) {
  transport_->Feed({0x03});
  EXPECT_TRUE(WaitFor([this] { return Count(transport_->Written(), SyncRequests()) >= 1; }));
  EXPECT_EQ(aLink_GetStatus(link_), aLINK_SYNCHRONISING);
  // Waiting for a reply gives up at once while out of step.
  const uint32_t start = aTime_GetMSTicks();
  // With a null filter and a 2000 ms limit, the call must still return within 500 ms.
  EXPECT_EQ(aLink_AwaitFirst(link_, nullptr, nullptr, 2000), nullptr);
  EXPECT_LT(aTime_GetMSTicks() - start, 500u);

  // Two matching address-2 zero-length answers complete the pattern. The third pair is left over
  // and is queued as an ordinary packet from address 2.
  transport_->Feed({0x02, 0x00, 0x02, 0x00, 0x02, 0x00});
  EXPECT_TRUE(WaitFor([this] { return aLink_GetStatus(link_) == aLINK_RUNNING; }));
  // The answers after the pattern arrive as ordinary packets.
  aPacket* extra = Await();
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->address, 2);
  aPacket_Destroy(&extra);
}

// Address 5 is odd, so a synchronisation starts before the mismatching answers are fed.
TEST_F(LinkTest, WrongSecondAddressRestartsTheSynchronisation) {
  transport_->Feed({0x05});
  ASSERT_TRUE(WaitFor([this] { return Count(transport_->Written(), SyncRequests()) >= 1; }));
  transport_->ClearWritten();
  // A 0 B 0 goes back to the start; the next byte restarts the whole thing.
  transport_->Feed({0x02, 0x00, 0x04, 0x00, 0x02});
  EXPECT_TRUE(WaitFor([this] { return Count(transport_->Written(), SyncRequests()) >= 1; }));
  EXPECT_EQ(aLink_GetStatus(link_), aLINK_SYNCHRONISING);
  // Two matching answers after the restart finish the synchronisation.
  transport_->Feed({0x02, 0x00, 0x02, 0x00});
  EXPECT_TRUE(WaitFor([this] { return aLink_GetStatus(link_) == aLINK_RUNNING; }));
}

// Address 4 is even, but a length byte of 29 is one above the 28 data bytes a packet can hold.
TEST_F(LinkTest, LengthAboveTwentyEightStartsASynchronisation) {
  transport_->Feed({0x04, 29});
  EXPECT_TRUE(WaitFor([this] { return Count(transport_->Written(), SyncRequests()) >= 1; }));
}

// While every read fails the link reports aLINK_IO_ERROR. Once reads succeed again it starts a
// synchronisation rather than trusting where the stream stands.
TEST_F(LinkTest, ReadErrorsThenResynchronise) {
  transport_->FailReads(aErrIO);
  EXPECT_TRUE(WaitFor([this] { return aLink_GetStatus(link_) == aLINK_IO_ERROR; }));
  transport_->FailReads(aErrNone);
  EXPECT_TRUE(WaitFor([this] { return Count(transport_->Written(), SyncRequests()) >= 1; }));
}

// The responder answers every 0xAD 0x00 pair in a written block with 08 00. Sync must consume all
// those answers, leaving the queue empty, and record 8 as the module address.
TEST_F(LinkTest, SyncDrainsWhatFollowsThePattern) {
  // A module that answers every synchronisation request from address 8.
  transport_->SetResponder([](const Bytes& block) {
    Bytes answer;
    for (size_t i = 0; i + 1 < block.size(); i += 2)
      if (block[i] == 0xAD && block[i + 1] == 0) answer.insert(answer.end(), {0x08, 0x00});
    return answer;
  });
  EXPECT_EQ(aLink_Sync(link_), aErrNone);
  EXPECT_EQ(aLink_GetStatus(link_), aLINK_RUNNING);
  EXPECT_EQ(aLink_GetPacket(link_), nullptr);
  uint8_t address = 0;
  EXPECT_EQ(_aLink_GetModuleAddress(link_, &address), aErrNone);
  EXPECT_EQ(address, 8);
}

// Always returns false, so aLink_DrainPackets only looks at each queued packet and removes none.
// It sets the flag for a packet whose two data bytes begin with 95.
bool notes_a_greeting(const aPacket* packet, void* seen) {
  if (packet->dataSize == 2 && packet->data[0] == 95) *static_cast<bool*>(seen) = true;
  return false;
}

// The greeting is confirmed queued before any responder exists, so it arrives strictly before the
// synchronisation's 06 00 answers.
TEST_F(LinkTest, SyncKeepsAGreetingThatCameFirst) {
  // A loader greets its host as soon as the link is up, before the host
  // synchronises: only the synchronisation's own answers are drained.
  transport_->Feed({0x06, 0x02, 95, 0x02});
  ASSERT_TRUE(WaitFor([this] {
    bool queued = false;
    aLink_DrainPackets(link_, notes_a_greeting, &queued);  // looks, takes nothing
    return queued;
  }));
  transport_->SetResponder([](const Bytes& block) {
    Bytes answer;
    for (size_t i = 0; i + 1 < block.size(); i += 2)
      if (block[i] == 0xAD && block[i + 1] == 0) answer.insert(answer.end(), {0x06, 0x00});
    return answer;
  });
  EXPECT_EQ(aLink_Sync(link_), aErrNone);
  aPacket* greeting = aLink_GetPacket(link_);
  ASSERT_NE(greeting, nullptr);
  EXPECT_EQ(greeting->dataSize, 2);
  EXPECT_EQ(greeting->data[0], 95);
  aPacket_Destroy(&greeting);
  // Only the greeting remains: every synchronisation answer was drained.
  EXPECT_EQ(aLink_GetPacket(link_), nullptr);
}

// Twenty bursts of 50 bytes of odd address 3, fed 5 ms apart, keep breaking the pattern.
TEST_F(LinkTest, NoisyLineDoesNotFloodTheModuleWithRequests) {
  // Odd bytes keep breaking the pattern; a group of requests still goes
  // out at most once per 100 ms.
  const uint32_t start = aTime_GetMSTicks();
  for (int i = 0; i < 20; ++i) {
    transport_->Feed(Bytes(50, 0x03));
    aTime_MSSleep(5);
  }
  aTime_MSSleep(50);
  const uint32_t elapsed = aTime_GetMSTicks() - start;
  // Single requests are counted, so requests / 6 is the number of whole groups. For example, with
  // 160 ms elapsed at most 2 groups are allowed, i.e. up to 17 requests under integer division.
  const size_t requests = Count(transport_->Written(), {0xAD, 0x00});
  EXPECT_GE(requests, 6u);
  EXPECT_LE(requests / 6, 1 + elapsed / 100) << requests << " requests in " << elapsed << " ms";
}

// A lone sync request is answered with 06 00, making 6 the module address. The five-byte packet to
// address 6 gets a four-byte reply whose last byte, 9, is reported as the model.
TEST_F(LinkTest, ModuleAddressAndModelQueries) {
  transport_->SetResponder([](const Bytes& block) {
    if (block == Bytes{0xAD, 0x00}) return Bytes{0x06, 0x00};
    if (block == Bytes{0x06, 0x03, 0x03, 0x48, 0x20}) return Bytes{0x06, 0x04, 0x03, 0x08, 0x20, 0x09};
    return Bytes{};
  });
  uint8_t address = 0, model = 0;
  EXPECT_EQ(_aLink_GetModuleAddress(link_, &address), aErrNone);
  EXPECT_EQ(address, 6);
  EXPECT_EQ(_aLink_GetModel(link_, 6, &model), aErrNone);
  EXPECT_EQ(model, 9);
  // With no responder the same query gets no reply and fails with aErrTimeout.
  transport_->SetResponder(nullptr);
  EXPECT_EQ(_aLink_GetModel(link_, 6, &model), aErrTimeout);
}

// Matches a packet whose first data byte equals the byte that reference points to. Packets with no
// data never match.
bool wanted_value(const aPacket* packet, void* reference) {
  return packet->dataSize > 0 && packet->data[0] == *static_cast<uint8_t*>(reference);
}

// Three packets from address 4 carry 0x10, 0x20 and 0x30, in that order.
TEST_F(LinkTest, AwaitFirstFindsAQueuedPacketAtOnce) {
  transport_->Feed({0x04, 0x01, 0x10, 0x04, 0x01, 0x20, 0x04, 0x01, 0x30});
  uint8_t wanted = 0x20;
  aPacket* found = aLink_AwaitFirst(link_, wanted_value, &wanted, 2000);
  ASSERT_NE(found, nullptr);
  aPacket_Destroy(&found);
  // 0x10 arrived before 0x20, so it is queued by now: found without waiting.
  wanted = 0x10;
  const uint32_t start = aTime_GetMSTicks();
  found = aLink_AwaitFirst(link_, wanted_value, &wanted, 2000);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->data[0], 0x10);
  EXPECT_LT(aTime_GetMSTicks() - start, 500u);
  aPacket_Destroy(&found);
  wanted = 0x30;
  // DrainPackets returns how many it removed. WaitFor covers 0x30 possibly still being read in,
  // and the queue must then be empty.
  EXPECT_TRUE(WaitFor([&] { return aLink_DrainPackets(link_, wanted_value, &wanted) == 1; }));
  EXPECT_EQ(aLink_GetPacket(link_), nullptr);
}

// Consumes only packets from address 4, counting each one in the int that reference points to.
bool consume_address_4(const aPacket* packet, void* reference) {
  if (packet->address != 4) return false;
  ++*static_cast<int*>(reference);
  return true;
}

// With the filter installed, the address-4 packet is taken before it reaches the queue, so the
// first packet awaited is the one from address 6.
TEST_F(LinkTest, UserFilterConsumesPackets) {
  int consumed = 0;
  EXPECT_EQ(aLink_InstallUserPacketFilter(link_, consume_address_4, &consumed), aErrNone);
  transport_->Feed({0x04, 0x00, 0x06, 0x00});
  aPacket* passed = Await();
  ASSERT_NE(passed, nullptr);
  EXPECT_EQ(passed->address, 6);
  aPacket_Destroy(&passed);
  EXPECT_EQ(consumed, 1);
  // A null filter removes it: the next address-4 packet is queued and the count stays 1.
  EXPECT_EQ(aLink_InstallUserPacketFilter(link_, nullptr, nullptr), aErrNone);
  transport_->Feed({0x04, 0x00});
  aPacket* kept = Await();
  ASSERT_NE(kept, nullptr);
  aPacket_Destroy(&kept);
  EXPECT_EQ(consumed, 1);
}

// The write gate holds all 300 packets, each 30 bytes (address, 28, data), until they are all put.
// The index in data[0] lands at offset i*30+2 and checks that they stay in order.
TEST_F(LinkTest, PooledWritesCoalesce) {
  EXPECT_EQ(aLink_EnablePooledPackets(link_, true), aErrNone);
  transport_->SetWriteGate(false);
  Bytes data(28, 0x5A);
  std::vector<aPacket*> packets;
  for (int i = 0; i < 300; ++i) {
    data[0] = static_cast<uint8_t>(i);
    aPacket* packet = aPacket_CreateWithData(2, 28, data.data());
    aLink_PutPacket(link_, packet);
    aPacket_Destroy(&packet);
  }
  transport_->SetWriteGate(true);
  ASSERT_TRUE(WaitFor([this] { return transport_->Written().size() == 300u * 30; }));
  const std::vector<size_t> sizes = transport_->WriteSizes();
  size_t largest = 0;
  for (size_t size : sizes) largest = std::max(largest, size);
  // 135 packets take 4050 bytes; a 136th would make 4080, over 4066.
  EXPECT_EQ(largest, 135u * 30);  // the most whole packets within 4066 bytes
  // 300 packets need at least three writes of 135 or fewer.
  EXPECT_LE(sizes.size(), 4u) << ::testing::PrintToString(sizes);
  const Bytes written = transport_->Written();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(written[i * 30 + 2], static_cast<uint8_t>(i)) << i;
}

// While the output worker's write is held up, a caller's packet is queued
// behind it rather than waiting for it, pooled or not.
TEST_F(LinkTest, PutDoesNotWaitForTheWorkersWrite) {
  // Both modes run on the same link; each pass clears the record and closes the gate first.
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "single packets");
    ASSERT_EQ(aLink_EnablePooledPackets(link_, pooled), aErrNone);
    transport_->ClearWritten();
    transport_->SetWriteGate(false);
    // The forced route is written by the output worker, which then blocks at the closed gate;
    // WritesWaiting() == 1 shows it is stuck there.
    ASSERT_EQ(aLink_ForceRoute(link_, true), aErrNone);  // always through the worker
    ASSERT_TRUE(WaitFor([this] { return transport_->WritesWaiting() == 1; }));
    const uint8_t data = 0x42;
    aPacket* packet = aPacket_CreateWithData(2, 1, &data);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_PutPacket(link_, packet), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // the gate holds for 10 s
    aPacket_Destroy(&packet);
    transport_->SetWriteGate(true);
    ASSERT_TRUE(WaitFor([this] { return transport_->Written().size() == 6u; }));
    // Route-on comes first and the caller's packet 02 01 42 after it, so the queued packet did not
    // overtake the worker's write.
    EXPECT_EQ(transport_->Written(), Bytes({0xAF, 0x01, 0x01, 0x02, 0x01, 0x42}));
  }
}

// A packet that could not be written is never lost in silence: the caller
// whose put wrote it gets the error; one the output worker wrote is counted.
TEST_F(LinkTest, AFailedWriteIsNeverSilent) {
  // With writes failing, a direct put reports aErrIO itself and so is not added to the failure
  // count.
  transport_->FailWrites(aErrIO);
  const uint8_t data = 0x42;
  aPacket* packet = aPacket_CreateWithData(2, 1, &data);
  EXPECT_EQ(aLink_PutPacket(link_, packet), aErrIO);
  uint32_t failures = 0;
  ASSERT_EQ(aLink_GetWriteFailures(link_, &failures), aErrNone);
  EXPECT_EQ(failures, 0u);
  ASSERT_EQ(aLink_EnablePooledPackets(link_, true), aErrNone);  // always through the worker
  // Pooled, the packet goes through the worker: the put succeeds and the worker's failed write
  // raises the count to 1.
  EXPECT_EQ(aLink_PutPacket(link_, packet), aErrNone);
  EXPECT_TRUE(WaitFor([&] { return aLink_GetWriteFailures(link_, &failures) == aErrNone && failures == 1; }));
  aPacket_Destroy(&packet);
  transport_->FailWrites(aErrNone);
  // A null output pointer is refused with aErrParam.
  EXPECT_EQ(aLink_GetWriteFailures(link_, nullptr), aErrParam);
}

// SetUp cleared the route-on bytes, so route-off is all that is written. A second Stop on a
// stopped link also returns aErrNone.
TEST_F(LinkTest, StopSendsRouteOffLast) {
  EXPECT_EQ(aLink_Stop(link_), aErrNone);
  EXPECT_EQ(aLink_GetStatus(link_), aLINK_STOPPED);
  EXPECT_EQ(transport_->Written(), kRouteOff);
  EXPECT_EQ(aLink_Stop(link_), aErrNone);
}

TEST_F(LinkTest, StartTimesOutWhenTheWorkersCannotRun) {
  ASSERT_EQ(aLink_Stop(link_), aErrNone);
  transport_->FailReads(aErrIO);
  // With every read failing, Start is expected to give up and return aErrIndexRange.
  EXPECT_EQ(aLink_Start(link_), aErrIndexRange);
  transport_->FailReads(aErrNone);
}

TEST_F(LinkTest, PacketDebugLog) {
  uint8_t type = 0, buffer[64];
  uint32_t length = sizeof buffer;
  // Before the log is enabled, Read and Disable both return aErrNotReady.
  EXPECT_EQ(aLink_PacketDebug_Read(link_, &type, &length, buffer), aErrNotReady);
  EXPECT_EQ(aLink_PacketDebug_Disable(link_), aErrNotReady);
  // The size 67108865 is refused with aErrParam while 256 is accepted, and the size cannot change
  // while logging (aErrBusy).
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(link_, 67108865), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(link_, 256), aErrNone);
  EXPECT_EQ(aLink_PacketDebug_Enable(link_), aErrNone);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(link_, 512), aErrBusy);
  transport_->Feed({0x04, 0x01, 0x77});
  aPacket* packet = Await();
  ASSERT_NE(packet, nullptr);
  aPacket_Destroy(&packet);
  ASSERT_EQ(aLink_PacketDebug_Read(link_, &type, &length, buffer), aErrNone);
  // The received packet is logged by type with its wire bytes, address and length included.
  EXPECT_EQ(type, aPACKETLOG_RECEIVED);
  EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x04, 0x01, 0x77}));
  const uint8_t note[] = {'h', 'i'};
  // A caller's text record goes into the same log and is read back as the next record.
  EXPECT_EQ(aLink_PacketDebug_Write(link_, aPACKETLOG_TEXT, 2, note), aErrNone);
  length = sizeof buffer;
  ASSERT_EQ(aLink_PacketDebug_Read(link_, &type, &length, buffer), aErrNone);
  EXPECT_EQ(type, aPACKETLOG_TEXT);
  EXPECT_EQ(aLink_PacketDebug_Disable(link_), aErrNone);
}

// An unknown ref is refused by each call, and Destroy still sets it to 0. Refs grow and a
// destroyed one is not handed out again. The transport pointer is overwritten each time and never
// used.
TEST(aLinkRegistry, UnknownIdsAndIdsNeverReused) {
  aLinkRef unknown = 999999;
  EXPECT_EQ(aLink_Destroy(&unknown), aErrParam);
  EXPECT_EQ(unknown, 0u);
  EXPECT_EQ(aLink_GetStatus(999999), aLINK_INVALID);
  EXPECT_EQ(aLink_ForceRoute(999999, true), aErrNotFound);
  EXPECT_EQ(aLink_GetPacket(999999), nullptr);
  ScriptedTransport* transport;
  aLinkRef first = aLink_Create(ScriptedTransport::Create(&transport));
  aLinkRef second = aLink_Create(ScriptedTransport::Create(&transport));
  EXPECT_GT(second, first);
  const aLinkRef first_id = first;
  aLink_Destroy(&first);
  aLinkRef third = aLink_Create(ScriptedTransport::Create(&transport));
  EXPECT_NE(third, first_id);
  EXPECT_GT(third, second);
  aLink_Destroy(&second);
  aLink_Destroy(&third);
}

using Listener = testsupport::TcpListener;

TEST(aLinkTCPIP, SharedByUseCountAndResetAfterThePeerRestarts) {
  auto listener = std::make_unique<Listener>();
  const uint16_t port = listener->port();
  // The same arguments to a second CreateTCPIP return the same ref and add a use rather than a
  // second connection.
  aLinkRef link = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), port);
  ASSERT_NE(link, 0u);
  int peer = listener->Accept();
  ASSERT_GE(peer, 0);
  aLinkRef again = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), port);
  EXPECT_EQ(again, link);
  aLinkRef copy = again;
  // Destroying through a copy drops one use; the link keeps running on the remaining one.
  EXPECT_EQ(aLink_Destroy(&copy), aErrNone);
  EXPECT_EQ(aLink_GetStatus(link), aLINK_RUNNING);  // still held once

  // The peer goes away and comes back on the same port.
  close(peer);
  listener.reset();
  listener = std::make_unique<Listener>(port);
  EXPECT_EQ(aLink_Reset(link), aErrNone);
  peer = listener->AcceptNewest();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(aLink_GetStatus(link), aLINK_RUNNING);
  const uint8_t packet[] = {0x04, 0x01, 0x42};
  // A packet written by the new peer reaches the link's queue, showing the reset connection is the
  // one being read.
  ASSERT_EQ(write(peer, packet, sizeof packet), 3);
  aPacket* received = aLink_AwaitPacket(link, 2000);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->data[0], 0x42);
  aPacket_Destroy(&received);
  // This drops the last use, so the shared ref, also held in again, becomes invalid.
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);
  EXPECT_EQ(aLink_GetStatus(again), aLINK_INVALID);
  close(peer);
}

// Callers write their packets themselves when nothing is queued, while the
// output worker sends what is (here, a stream of route requests keeps it
// busy): no caller's packet may overtake one of its own that was queued.
TEST(aLinkTCPIP, ConcurrentSendersKeepTheirOrder) {
  Listener listener;
  aLinkRef link = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), listener.port());
  ASSERT_NE(link, 0u);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // A 10 s receive timeout keeps the MSG_WAITALL reads below from blocking forever if bytes go
  // missing.
  const timeval bounded{10, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bounded, sizeof bounded);
  // A round stays below the queue's limit of 1000 packets, which would
  // drop a backlog that large.
  constexpr int kSenders = 4;
  constexpr int kPackets = 200;
  constexpr int kRounds = 10;
  Bytes route(3);
  ASSERT_EQ(recv(peer, route.data(), 3, MSG_WAITALL), 3);
  EXPECT_EQ(route, kRouteOn);
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> sending{true};
    int routes = 0;
    // Forces routes until the senders finish or 100 have been sent. routes is counted so the exact
    // byte total can be read.
    std::thread router([&] {
      for (; sending && routes < kPackets / 2; ++routes) aLink_ForceRoute(link, true);
    });
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender)
      senders.emplace_back([link, sender] {
        for (int i = 0; i < kPackets; ++i) {
          // The data carries the sender and a 16-bit index, high byte first, so each packet's
          // origin and place can be checked.
          const uint8_t data[3] = {static_cast<uint8_t>(sender), static_cast<uint8_t>(i >> 8),
                                   static_cast<uint8_t>(i)};
          aPacket* packet = aPacket_CreateWithData(2, 3, data);
          aLink_PutPacket(link, packet);
          aPacket_Destroy(&packet);
        }
      });
    for (std::thread& sender : senders) sender.join();
    sending = false;
    router.join();
    // 5 bytes on the wire for each sender's packet, 3 for each route request.
    Bytes received(kSenders * kPackets * 5 + routes * 3);
    ASSERT_EQ(recv(peer, received.data(), received.size(), MSG_WAITALL), static_cast<ssize_t>(received.size()));
    int next[kSenders] = {};
    // Runs of route-on bytes are skipped; they begin with 0xAF, which never starts a sender's
    // packet from address 2. Each sender's indices must rise by one; interleaving between senders
    // is allowed.
    for (size_t at = 0; at < received.size(); at += 5) {
      while (at < received.size() && std::equal(kRouteOn.begin(), kRouteOn.end(), received.begin() + at)) at += 3;
      if (at == received.size()) break;
      ASSERT_EQ(received[at], 2) << at;
      ASSERT_EQ(received[at + 1], 3) << at;
      const int sender = received[at + 2];
      ASSERT_LT(sender, kSenders);
      ASSERT_EQ((received[at + 3] << 8) | received[at + 4], next[sender]) << "round " << round << ", sender " << sender;
      ++next[sender];
    }
  }
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);
  close(peer);
}

// The library's own debug printing: nothing unless the host program turns
// it on, and then only the chosen kinds.
TEST_F(LinkTest, DebugPrintingFollowsTheSwitchAndTheMask) {
  // Captures standard output through a pipe; nothing may be printed while debugging is off.
  testsupport::FdCapture out(1, testsupport::FdCapture::Kind::Pipe);
  transport_->Feed({0x04, 0x01, 0x11});
  aPacket* quiet = Await();
  aPacket_Destroy(&quiet);
  EXPECT_EQ(out.Read(), "");

  // With the packets bit, a received packet prints with "<" and a sent one with ">", as "[address]
  // length: data bytes".
  aHelmspireDebuggingLevel = aDEBUG_PACKETS;
  aHelmspireDebuggingEnable = true;
  transport_->Feed({0x04, 0x02, 0x11, 0x22});
  aPacket* traced = Await();
  aPacket_Destroy(&traced);
  const uint8_t data[] = {3, 0x48, 0x20};
  aPacket* request = aPacket_CreateWithData(6, 3, data);
  aLink_PutPacket(link_, request);
  aPacket_Destroy(&request);
  // Waiting for the five written bytes means the sent packet is printed before the mask changes.
  WaitFor([this] { return transport_->Written().size() >= 5; });
  // Under the engine bit only, the state change is printed but the request packets it sends are
  // not, so "[AD]" must be absent.
  aHelmspireDebuggingLevel = aDEBUG_ENGINE;
  transport_->Feed({0x03});  // lost framing
  WaitFor([this] { return aLink_GetStatus(link_) == aLINK_SYNCHRONISING; });
  // Gives the link time to print before printing is turned off.
  aTime_MSSleep(20);
  aHelmspireDebuggingEnable = false;
  aHelmspireDebuggingLevel = 0;

  const std::string text = out.Read();
  const std::string id = std::to_string(link_);
  EXPECT_NE(text.find("aLink " + id + " < [04] 2: 11 22\n"), std::string::npos) << text;
  EXPECT_NE(text.find("aLink " + id + " > [06] 3: 03 48 20\n"), std::string::npos) << text;
  EXPECT_NE(text.find("aLink " + id + ": synchronising\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("[AD]"), std::string::npos) << "packets printed under the engine bit only: " << text;
}

TEST(aLinkTCPIP, UnreachableDeviceGivesNoLink) {
  uint16_t port;
  {
    // The listener is destroyed at the end of the block, leaving its port with nothing listening.
    Listener closed;
    port = closed.port();
  }
  EXPECT_EQ(aLink_CreateTCPIP(1, htonl(INADDR_LOOPBACK), port), 0u);
  // /dev/null is not a serial port, so creation fails at both speeds.
  EXPECT_EQ(aLink_CreateSerial(1, "/dev/null", 115200), 0u);
  EXPECT_EQ(aLink_CreateSerial(1, "/dev/null", 1200), 0u);
}

}  // namespace
