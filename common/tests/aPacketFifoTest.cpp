/*
 * Tests the packet queue, reached through 64-bit handles, and the packet log, a fixed-size ring of
 * typed records. The queue hands out packets in arrival order and removes them on Get, on filtered
 * takes and on drains, while AwaitAny only reports that one is there. Waiting calls wake on each
 * Put and on Destroy of the queue, and a timed wait shows each packet to the filter once. Callers
 * keep ownership of packets they put and destroy them afterwards.
 */
#include "aPacketFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "aPacketLog.h"

namespace {

aPacket* Packet(uint8_t address, uint8_t value) {
  return aPacket_CreateWithData(address, 1, &value);
}

// Destroys its own packet after the put, whether or not the queue accepted it.
void Put(uint64_t fifo, uint8_t address, uint8_t value) {
  aPacket* packet = Packet(address, value);
  ASSERT_EQ(aPacketFifo_Put(fifo, packet), aErrNone);
  aPacket_Destroy(&packet);
}

// Takes a packet and returns its single data byte (or -1).
int Value(aPacket* packet) {
  if (!packet) return -1;
  const int value = packet->data[0];
  aPacket_Destroy(&packet);
  return value;
}

// The queue is created as the fixture is built. TearDown skips destroying it when a test has
// already done so and left the handle at 0.
class FifoTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fifo_) aPacketFifo_Destroy(&fifo_);
  }
  uint64_t fifo_ = aPacketFifo_Create();
};

TEST_F(FifoTest, FirstInFirstOut) {
  ASSERT_NE(fifo_, 0u);
  for (uint8_t i = 0; i < 5; ++i) Put(fifo_, 2, i);
  EXPECT_EQ(aPacketFifo_GetLength(fifo_), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Value(aPacketFifo_Get(fifo_)), i);
  EXPECT_EQ(aPacketFifo_Get(fifo_), nullptr);
  // A zero-initialised record that did not come from aPacket_Create is refused.
  aPacket forged{};
  EXPECT_EQ(aPacketFifo_Put(fifo_, &forged), aErrParam);
}

// aPACKETFIFO_MAX_LENGTH packets fit. The next put empties the queue without keeping itself, and
// after that, puts work as before.
TEST_F(FifoTest, ThousandAndFirstPacketEmptiesTheQueue) {
  for (int i = 0; i < aPACKETFIFO_MAX_LENGTH; ++i) Put(fifo_, 2, static_cast<uint8_t>(i));
  EXPECT_EQ(aPacketFifo_GetLength(fifo_), 1000u);
  Put(fifo_, 2, 0xAA);
  EXPECT_EQ(aPacketFifo_GetLength(fifo_), 0u);
  Put(fifo_, 2, 0xBB);
  EXPECT_EQ(Value(aPacketFifo_Get(fifo_)), 0xBB);
}

bool even_value(const aPacket* packet, void*) { return packet->data[0] % 2 == 0; }

// GetFirst takes the first even packet, 2. DrainPackets then removes 4 and 6 and returns 2,
// leaving the odd ones in order.
TEST_F(FifoTest, FiltersTakeAndDrain) {
  for (uint8_t i = 1; i <= 6; ++i) Put(fifo_, 2, i);
  EXPECT_EQ(Value(aPacketFifo_GetFirst(fifo_, even_value, nullptr)), 2);
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo_, even_value, nullptr), 2u);
  EXPECT_EQ(Value(aPacketFifo_Get(fifo_)), 1);
  EXPECT_EQ(Value(aPacketFifo_Get(fifo_)), 3);
  EXPECT_EQ(Value(aPacketFifo_Get(fifo_)), 5);
}

struct Counting {
  std::atomic<int> calls{0};
  uint8_t wanted;
};

// Counts every call, so tests can show how often each packet was offered to the filter.
bool counting_filter(const aPacket* packet, void* reference) {
  Counting* counting = static_cast<Counting*>(reference);
  ++counting->calls;
  return packet->data[0] == counting->wanted;
}

TEST_F(FifoTest, AwaitFirstShowsEachPacketOnce) {
  Put(fifo_, 2, 9);
  Counting already{{0}, 9};
  const auto start = std::chrono::steady_clock::now();
  // A matching packet already queued is returned at once, well under the 5000 ms limit.
  EXPECT_EQ(Value(aPacketFifo_AwaitFirst(fifo_, counting_filter, &already, 5000)), 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  // Packets arriving one by one wake the waiter each time; none is shown twice.
  Counting later{{0}, 50};
  // Eleven packets, 40 to 50, arrive 5 ms apart while the waiter waits.
  std::thread producer([this] {
    for (uint8_t i = 40; i <= 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Put(fifo_, 2, i);
    }
  });
  EXPECT_EQ(Value(aPacketFifo_AwaitFirst(fifo_, counting_filter, &later, 5000)), 50);
  producer.join();
  // One call per packet: 40 to 49 are each refused once and stay queued, and 50 is taken.
  EXPECT_EQ(later.calls, 11);
  EXPECT_EQ(aPacketFifo_GetLength(fifo_), 10u);

  Counting none{{0}, 99};
  // The ten queued packets are each offered once and there are no new arrivals, so ten calls are
  // made and nothing is returned.
  EXPECT_EQ(aPacketFifo_AwaitFirst(fifo_, counting_filter, &none, 30), nullptr);
  EXPECT_EQ(none.calls, 10);
}

TEST_F(FifoTest, TimedOutAwaitFirstTakesNothingAndKeepsTheOrder) {
  // Packets the filter refuses arrive while the waiter waits; none of them
  // may be handed out when the wait ends empty.
  Counting none{{0}, 99};
  std::thread producer([this] {
    for (uint8_t i = 1; i <= 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Put(fifo_, 2, i);
    }
  });
  // The three refused arrivals cost one filter call each and stay queued in arrival order.
  EXPECT_EQ(aPacketFifo_AwaitFirst(fifo_, counting_filter, &none, 200), nullptr);
  producer.join();
  EXPECT_EQ(none.calls, 3);
  ASSERT_EQ(aPacketFifo_GetLength(fifo_), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Value(aPacketFifo_Get(fifo_)), i);
}

// AwaitAny reports whether a packet is present without removing it; a limit of 0 only checks.
TEST_F(FifoTest, AwaitAnyWaitsForAPacketAndTakesNone) {
  EXPECT_FALSE(aPacketFifo_AwaitAny(fifo_, 20));
  std::thread producer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Put(fifo_, 2, 7);
  });
  EXPECT_TRUE(aPacketFifo_AwaitAny(fifo_, 5000));
  producer.join();
  EXPECT_EQ(aPacketFifo_GetLength(fifo_), 1u);
  EXPECT_TRUE(aPacketFifo_AwaitAny(fifo_, 0));

  uint64_t doomed = aPacketFifo_Create();
  // Destroying a queue while another thread waits on it wakes the waiter with false well before
  // its limit. The stale handle then stays false.
  std::thread destroyer([&doomed] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    aPacketFifo_Destroy(&doomed);
  });
  const uint64_t id = doomed;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(aPacketFifo_AwaitAny(id, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  destroyer.join();
  EXPECT_FALSE(aPacketFifo_AwaitAny(id, 0));
}

TEST_F(FifoTest, AwaitWakesOnPutAndOnDestroy) {
  std::thread producer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Put(fifo_, 2, 7);
  });
  // Unlike AwaitAny, Await removes the packet it returns.
  EXPECT_EQ(Value(aPacketFifo_Await(fifo_, 5000)), 7);
  producer.join();
  EXPECT_EQ(aPacketFifo_Await(fifo_, 20), nullptr);

  uint64_t doomed = aPacketFifo_Create();
  std::thread destroyer([&doomed] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    aPacketFifo_Destroy(&doomed);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aPacketFifo_Await(doomed, 5000), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  destroyer.join();
  // Destroy sets the caller's handle to 0.
  EXPECT_EQ(doomed, 0u);
  // An unknown handle is reported by Destroy as aErrNotFound; Get gives null and GetLength gives
  // 0.
  uint64_t unknown = 0xFFFFFFFFFFFFull;
  EXPECT_EQ(aPacketFifo_Destroy(&unknown), aErrNotFound);
  EXPECT_EQ(aPacketFifo_Get(unknown), nullptr);
  EXPECT_EQ(aPacketFifo_GetLength(unknown), 0u);
}

TEST(aPacketLog, WrapsAroundDroppingTheOldest) {
  // A 16-byte log; per the notes, each record costs its payload plus 2 bytes.
  aPacketLog* log = aPacketLog_Create(16);
  const uint8_t four[] = {1, 2, 3, 4};
  const uint8_t five[] = {5, 6, 7, 8, 9};
  EXPECT_EQ(aPacketLog_Put(log, aPACKETLOG_SENT, 4, four), aErrNone);      // 6 bytes
  EXPECT_EQ(aPacketLog_Put(log, aPACKETLOG_RECEIVED, 5, five), aErrNone);  // 7 bytes
  // 6 + 7 + 6 = 19 bytes exceeds 16, so the oldest record is dropped to make room.
  EXPECT_EQ(aPacketLog_Put(log, aPACKETLOG_TEXT, 4, four), aErrNone);      // drops the first
  EXPECT_EQ(aPacketLog_Put(log, aPACKETLOG_TEXT, 14, five), aErrOverrun);  // can never fit
  uint8_t type = 0, buffer[16];
  uint32_t length = 4;
  // A 4-byte buffer is too small for the 5-byte record: the call reports aErrOverrun, sets the
  // needed length and keeps the record for the next read.
  EXPECT_EQ(aPacketLog_Get(log, &type, &length, buffer), aErrOverrun);
  EXPECT_EQ(length, 5u);  // too small a buffer: told the size, record kept
  length = sizeof buffer;
  ASSERT_EQ(aPacketLog_Get(log, &type, &length, buffer), aErrNone);
  EXPECT_EQ(type, aPACKETLOG_RECEIVED);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), std::vector<uint8_t>(five, five + 5));
  length = sizeof buffer;
  ASSERT_EQ(aPacketLog_Get(log, &type, &length, buffer), aErrNone);
  EXPECT_EQ(type, aPACKETLOG_TEXT);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), std::vector<uint8_t>(four, four + 4));
  // With both records read, the log is empty and Get returns aErrNotFound.
  EXPECT_EQ(aPacketLog_Get(log, &type, &length, buffer), aErrNotFound);
  EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
  EXPECT_EQ(log, nullptr);
}

}  // namespace
