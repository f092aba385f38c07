// Store slots, factory data, streams and the packet log against the
// simulated module over TCP on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "DirectLink.h"
#include "Module.h"
#include "SimTransports.h"
#include "SystemClass.h"
#include "TempDir.h"

namespace {

using namespace Tolvenar::Helmspire;
using Bytes = std::vector<uint8_t>;

// These are the command and option numbers used as stream keys. kInputVoltage is the option behind
// getInputVoltage, so a streamed voltage sample feeds that getter.
constexpr uint8_t kSystem = 3;
constexpr uint8_t kInputVoltage = 12;
constexpr uint8_t kUptime = 22;

// Gives content that depends on the seed: byte i is (seed + 13·i) mod 256, so Pattern(3, 60) is
// {60, 73, 86}.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

// Waits (at most 3 s) until the condition holds.
template <typename Condition>
bool Eventually(Condition condition) {
  // Makes 300 tries 10 ms apart, then checks once more, so a condition met during the final sleep
  // still counts.
  for (int i = 0; i < 300 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

// What the stream callbacks were given, from the link's callback thread.
struct Received {
  std::mutex mutex;
  std::vector<std::pair<uint8_t, uint32_t>> samples;  // option, value

  // Has the callback signature that registerStreamCallback takes, and reference is the Received
  // object given at registration. A packet that getStreamSample rejects is dropped; otherwise the
  // option byte data[1] is recorded with the value.
  static uint8_t Record(const aPacket* packet, void* reference) {
    auto* self = static_cast<Received*>(reference);
    uint32_t value = 0;
    if (Link::getStreamSample(packet, nullptr, &value, nullptr) != aErrNone) return 0;
    // The link's callback thread appends while the test thread calls Count, so both take the
    // mutex.
    std::lock_guard<std::mutex> lock(self->mutex);
    self->samples.emplace_back(packet->data[1], value);
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size();
  }
};

class LinkServicesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh simulated module at address 6. Port 0 lets the transport pick a free
  // port, which is read back through transport_->port().
  void SetUp() override {
    sim::ModuleConfig config;
    config.serial = 0x40F5849A;
    config.address = 6;
    module_ = std::make_shared<sim::Module>(config);
    transport_ = std::make_unique<sim::TcpTransport>(module_, "127.0.0.1", 0);
    ASSERT_TRUE(transport_->Start());
    ASSERT_EQ(testsupport::ConnectOverLoopback(device_, config.serial, transport_->port()), aErrNone);
    system_.init(&device_, 0);
  }

  Link& link() { return *device_.getLink(); }

  std::shared_ptr<sim::Module> module_;
  std::unique_ptr<sim::TcpTransport> transport_;
  Module device_{6, true, 0};
  SystemClass system_;
};

TEST_F(LinkServicesTest, StoreSlotsRoundTrip) {
  // Each round overwrites slot 3 of store 1, so the slot ends holding Pattern(60, 60), and the
  // short read below sees that.
  for (size_t size : {size_t{0}, size_t{25}, size_t{60}}) {
    const Bytes data = Pattern(size, static_cast<uint8_t>(size));
    ASSERT_EQ(link().loadStoreSlot(6, 1, 3, data.data(), data.size()), aErrNone) << size;
    EXPECT_EQ(module_->StoreSlot(1, 3), data) << size;
    size_t stored = 99;
    EXPECT_EQ(link().storeSlotSize(6, 1, 3, &stored), aErrNone);
    EXPECT_EQ(stored, size);
    // The 100-byte buffer is larger than any pattern, so the whole slot comes back and count gives
    // its true length.
    Bytes back(100);
    size_t count = 0;
    EXPECT_EQ(link().unloadStoreSlot(6, 1, 3, back.data(), back.size(), &count), aErrNone) << size;
    back.resize(count);
    EXPECT_EQ(back, data) << size;
  }
  size_t capacity = 0;
  EXPECT_EQ(link().storeSlotCapacity(6, 1, 3, &capacity), aErrNone);
  EXPECT_EQ(capacity, 1024u);

  // A buffer smaller than the slot is filled, and says so.
  Bytes small(10);
  size_t count = 0;
  // A buffer shorter than the slot still gets its first 10 bytes, but the call returns
  // aErrOverrun, not aErrNone.
  EXPECT_EQ(link().unloadStoreSlot(6, 1, 3, small.data(), small.size(), &count), aErrOverrun);
  EXPECT_EQ(count, 10u);
  const Bytes last = Pattern(60, 60);
  EXPECT_EQ(small, Bytes(last.begin(), last.begin() + 10));
}

TEST_F(LinkServicesTest, FactoryDataRoundTrip) {
  for (size_t size : {size_t{0}, size_t{26}, size_t{52}, size_t{60}}) {
    const Bytes data = Pattern(size, 7);
    ASSERT_EQ(link().setFactoryData(6, 2, data.data(), data.size()), aErrNone) << size;
    EXPECT_EQ(module_->FactoryData(2), data) << size;
    Bytes back(64);
    size_t count = 0;
    EXPECT_EQ(link().getFactoryData(6, 2, back.data(), back.size(), &count), aErrNone) << size;
    back.resize(count);
    EXPECT_EQ(back, data) << size;
  }
  Bytes small(30);
  size_t count = 0;
  EXPECT_EQ(link().getFactoryData(6, 2, small.data(), small.size(), &count), aErrOverrun);
  // Index 2 round-trips and index 16 is refused with aErrParam. Neither the small buffer's
  // contents nor count are checked after these calls.
  EXPECT_EQ(link().getFactoryData(6, 16, small.data(), small.size(), &count), aErrParam);
}

TEST_F(LinkServicesTest, StreamCallbackReceivesSamplesAndFeedsTheGetters) {
  Received received;
  // Registering with enable true switches the link into streaming mode, and isLinkStreaming
  // reports 1.
  ASSERT_EQ(link().registerStreamCallback(6, kSystem, kInputVoltage, 0, true, Received::Record, &received),
            aErrNone);
  uint8_t streaming = 0;
  EXPECT_EQ(link().isLinkStreaming(6, &streaming), aErrNone);
  EXPECT_EQ(streaming, 1);
  for (uint32_t value : {5000000u, 5010000u, 4990000u})
    ASSERT_TRUE(module_->SendStreamSample(kSystem, kInputVoltage, 0, 3, value));
  // Callbacks run on the link's own thread, so the test polls until all three samples have
  // arrived.
  ASSERT_TRUE(Eventually([&] { return received.Count() == 3; }));
  EXPECT_EQ(received.samples, (std::vector<std::pair<uint8_t, uint32_t>>{
                                  {kInputVoltage, 5000000u}, {kInputVoltage, 5010000u}, {kInputVoltage, 4990000u}}));

  // The getter takes the last streamed value instead of asking; once read it is stale.
  uint32_t volts = 0;
  // Only the newest of the three samples survives for the getter, which is why 4990000 comes back
  // and not 5000000.
  EXPECT_EQ(system_.getInputVoltage(&volts), aErrNone);
  EXPECT_EQ(volts, 4990000u);
  volts = 0;
  EXPECT_EQ(system_.getInputVoltage(&volts), aErrStreamStale);
  EXPECT_EQ(volts, 4990000u);

  // Unregistering with enable false turns streaming off. The module's later SendStreamSample then
  // returns false, while ordinary requests still get answers.
  ASSERT_EQ(link().registerStreamCallback(6, kSystem, kInputVoltage, 0, false, nullptr, nullptr), aErrNone);
  EXPECT_EQ(link().isLinkStreaming(6, &streaming), aErrNone);
  EXPECT_EQ(streaming, 0);
  EXPECT_FALSE(module_->SendStreamSample(kSystem, kInputVoltage, 0, 3, 1));
  uint8_t model = 0;
  EXPECT_EQ(system_.getModel(&model), aErrNone);  // the link still answers requests
}

TEST_F(LinkServicesTest, WildcardSubscriptionAndSubIndexedSamples) {
  Received received;
  // Option 0xFF subscribes to every option of the system entity, so samples for both kInputVoltage
  // and kUptime reach the callback.
  ASSERT_EQ(link().registerStreamCallback(6, kSystem, 0xFF, 0, true, Received::Record, &received), aErrNone);
  ASSERT_TRUE(module_->SendStreamSample(kSystem, kInputVoltage, 0, 3, 12000000u));
  ASSERT_TRUE(module_->SendStreamSample(kSystem, kUptime, 0, 2, 0x1234));
  ASSERT_TRUE(module_->SendStreamSample(kSystem, kUptime, 0, 7, 77, 2));  // sub-index 2
  ASSERT_TRUE(Eventually([&] { return received.Count() == 3; }));

  // Each streamed key now has an exact entry holding its value.
  StreamStatusEntry entries[8];
  size_t found = 0;
  EXPECT_EQ(link().getStreamStatus(6, kSystem, 0xFF, 0, 0xFF, entries, 8, &found), aErrNone);
  EXPECT_EQ(found, 4u);  // the subscription and three values
  uint32_t value = 0;
  EXPECT_EQ(link().getStreamValue(6, kSystem, kUptime, 0, 0, &value), aErrNone);
  EXPECT_EQ(value, 0x1234u);
  // The sub-indexed sample is kept apart from the sub-index 0 one, so sub-index 2 reads 77 while
  // getStreamValue above read 0x1234.
  EXPECT_EQ(system_.getUEI32(kUptime, 2, &value), aErrNone);
  EXPECT_EQ(value, 77u);

  // Odd, zero or wildcard module addresses cannot subscribe.
  for (uint8_t address : {uint8_t{0xFF}, uint8_t{7}})
    EXPECT_EQ(link().registerStreamCallback(address, kSystem, 1, 0, true, Received::Record, &received), aErrParam);
}

// Each case is raw packet data. Good cases must give timestamp 9 and the listed value and
// sub-index; failing cases are checked only for their error code.
TEST(StreamSamples, Layouts) {
  const struct {
    std::vector<uint8_t> data;
    aErr result;
    uint32_t value;
    uint8_t subindex;
  } cases[] = {
      {{3, 12, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0xAB, 0}, aErrNone, 0xAB, 0},
      {{3, 12, 0x40, 2, 0, 0, 0, 0, 0, 0, 0, 9, 0xAB, 0xCD, 0}, aErrNone, 0xABCD, 0},
      {{3, 12, 0x40, 6, 4, 0, 0, 0, 0, 0, 0, 0, 9, 0xAB, 0xCD, 0}, aErrNone, 0xABCD, 4},
      {{3, 12, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4, 0x81}, aErrSize, 0, 0},  // a bytes value
      {{3, 12, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 9, 1, 2, 3, 0}, aErrPacket, 0, 0},      // too short
      {{3, 12, 0x20, 3, 0, 0, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4, 0}, aErrPacket, 0, 0},   // not a stream packet
  };
  for (const auto& c : cases) {
    aPacket* packet = aPacket_CreateWithData(6, static_cast<uint8_t>(c.data.size()), c.data.data());
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    EXPECT_EQ(Link::getStreamSample(packet, &timestamp, &value, &subindex), c.result) << c.data.size();
    if (c.result == aErrNone) {
      EXPECT_EQ(timestamp, 9u);
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(subindex, c.subindex);
    }
    aPacket_Destroy(&packet);
  }
  // From high byte to low, the expected key holds 2, 6, 3, 12, 1, so the sub-index sits above the
  // address, command, option and index. getStreamKeyElement numbers the fields in argument order:
  // element 2 is the option, and element 4 is the sub-index.
  const uint64_t key = Link::createStreamKey(6, 3, 12, 1, 2);
  EXPECT_EQ(key, 0x0206030C01ull);
  EXPECT_EQ(Link::getStreamKeyElement(key, 4), 2);
  EXPECT_EQ(Link::getStreamKeyElement(key, 2), 12);
}

TEST_F(LinkServicesTest, PacketLogWritesOneLineAPacket) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "packets.log").string();
  Link unconnected;
  // A Link with no connection refuses to open a log and returns aErrConfiguration.
  EXPECT_EQ(unconnected.enablePacketLog(path.c_str()), aErrConfiguration);

  ASSERT_EQ(device_.enablePacketLog(path.c_str()), aErrNone);
  uint8_t model = 0;
  ASSERT_EQ(system_.getModel(&model), aErrNone);
  auto text = [&] {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // Wire bytes: address, data size, data (the system entity's model, 2).
  const std::regex sent("\n5 > 0x6 0x3 0x3 0x48 0x20 \r\n");
  const std::regex received("\n6 < 0x6 0x4 0x3 0x8 0x0 0x2 \r\n");
  // The file is polled, not read once, so the test does not depend on when the logged lines reach
  // the file.
  ASSERT_TRUE(Eventually([&] {
    const std::string t = text();
    return std::regex_search(t, sent) && std::regex_search(t, received);
  })) << text();
  // rfind from position 0 matches only at the start, so this checks that the log's first line is
  // the START marker.
  EXPECT_EQ(text().rfind("6 < START\r\n", 0), 0u) << text();
  EXPECT_EQ(device_.disablePacketLog(), aErrNone);
}

}  // namespace
