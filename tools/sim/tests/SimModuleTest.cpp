// The simulated module's own tests, driven by raw packets and bytes (never
// by the library under test), so that a fault in the library cannot hide
// behind the same fault here.
#include "SimModule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "SimConfig.h"
#include "TempDir.h"

namespace {

using sim::Bytes;
using sim::Packet;

// Sends one packet to the module and returns its answers.
std::vector<Packet> Exchange(sim::Module& module, uint8_t address, Bytes data,
                             sim::LinkAction* action = nullptr) {
  // Handle's answers are collected in order; the link action goes to action when one is given.
  std::vector<Packet> answers;
  const sim::LinkAction result =
      module.Handle({address, std::move(data)}, [&](const Packet& p) { answers.push_back(p); });
  if (action) *action = result;
  return answers;
}

// Expects exactly one answer; with none it returns empty bytes, so the caller's comparison fails
// rather than reading past the end.
Bytes Only(const std::vector<Packet>& answers) {
  EXPECT_EQ(answers.size(), 1u);
  return answers.empty() ? Bytes{} : answers[0].data;
}

// Requests as a host sends them, by name.
constexpr uint8_t kAddress = 6;
constexpr uint8_t kSyncAddress = 173;
constexpr uint8_t kForceRouteAddress = 175;
constexpr uint8_t kStore = 4;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kI2C = 8;
constexpr uint8_t kDebug = 23;
constexpr uint8_t kInformation = 73;
constexpr uint8_t kStreams = 93;
constexpr uint8_t kFactory = 94;
constexpr uint8_t kUpdate = 95;
// kGet and kSet are flag bits ORed into the option byte; kAcknowledged holds both and marks the
// answer to a set.
constexpr uint8_t kGet = 0x40;
constexpr uint8_t kSet = 0x80;
constexpr uint8_t kAcknowledged = 0xC0;
// kFromHost is the third byte of every get or set request.
constexpr uint8_t kFromHost = 0x20;
// kErrorReply marks an error, either as the status byte or ORed into a sub-code, followed by a
// code such as kInvalidOption.
constexpr uint8_t kErrorReply = 0x80;
constexpr uint8_t kInvalidOption = 29;

// System options.
constexpr uint8_t kModelOption = 8;
constexpr uint8_t kSerialOption = 9;
constexpr uint8_t kRouteToMeOption = 20;
constexpr uint8_t kNameOption = 32;
constexpr uint8_t kBuildOption = 43;

// Update entity sub-codes.
constexpr uint8_t kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6, kReply = 7;
constexpr uint8_t kBytesOption = 10;

// Example: Get(kSystem, kModelOption) is {3, 0x48, 0x20}.
Bytes Get(uint8_t command, uint8_t option) { return {command, static_cast<uint8_t>(kGet | option), kFromHost}; }

// The value bytes follow the three header bytes unchanged.
Bytes Set(uint8_t command, uint8_t option, Bytes value) {
  Bytes request = {command, static_cast<uint8_t>(kSet | option), kFromHost};
  request.insert(request.end(), value.begin(), value.end());
  return request;
}

Bytes Update(uint8_t subcode, Bytes arguments = {}) {
  Bytes request = {kUpdate, subcode};
  request.insert(request.end(), arguments.begin(), arguments.end());
  return request;
}

Bytes Data(std::initializer_list<uint8_t> bytes) { return Update(kData, bytes); }
// A zero byte, then the address most significant byte first: Prepare(0x20000000) is {95, 3, 0,
// 0x20, 0, 0, 0}.
Bytes Prepare(uint32_t address) {
  return Update(kPrepare, {0, static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                           static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
}
// The module's answer to kSum: status 0, then the sum in four bytes most significant first, so
// SumReply(6) is {95, 7, 0, 0, 0, 0, 6}.
Bytes SumReply(uint32_t sum) {
  return {kUpdate, kReply, 0, static_cast<uint8_t>(sum >> 24), static_cast<uint8_t>(sum >> 16),
          static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
}
// The count in two bytes, most significant first: Write(26) is {95, 5, 0, 26}.
Bytes Write(uint16_t count) { return Update(kWrite, {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)}); }

// The 41-byte name is more than one packet holds, and block_size 8 comes back in each Prepare
// answer.
sim::ModuleConfig Config() {
  sim::ModuleConfig config;
  config.serial = 0x40F5849A;
  config.model = 0x02;
  config.address = kAddress;
  config.build = 1234;  // 0x04D2
  config.name = "A module with a name longer than 24 bytes";
  config.block_size = 8;
  return config;
}

// A packet with no data to the synchronisation address is answered by an empty packet from the
// module's own address.
TEST(SimModule, AnswersASynchronisationFromItsAddress) {
  sim::Module module(Config());
  const std::vector<Packet> sync = Exchange(module, kSyncAddress, {});
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].address, kAddress);
  EXPECT_TRUE(sync[0].data.empty());
}

// A force-route packet is only counted, never answered.
TEST(SimModule, TakesForceRouteSilently) {
  sim::Module module(Config());
  EXPECT_TRUE(Exchange(module, kForceRouteAddress, {1}).empty());
  EXPECT_EQ(module.GetCounters().force_route, 1);
}

// Answers are command, option, status 0, then the value most significant byte first in its own
// width: one byte for the model, four for serial and build.
TEST(SimModule, SystemValuesOfEachWidth) {
  sim::Module module(Config());
  EXPECT_EQ(Only(Exchange(module, kAddress, Get(kSystem, kModelOption))), (Bytes{kSystem, kModelOption, 0, 0x02}));
  EXPECT_EQ(Only(Exchange(module, kAddress, Get(kSystem, kSerialOption))),
            (Bytes{kSystem, kSerialOption, 0, 0x40, 0xF5, 0x84, 0x9A}));
  EXPECT_EQ(Only(Exchange(module, kAddress, Get(kSystem, kBuildOption))),
            (Bytes{kSystem, kBuildOption, 0, 0, 0, 0x04, 0xD2}));
}

// A set is answered with kAcknowledged ORed into the option and status 0, with no value.
TEST(SimModule, RouteToMeIsAcknowledged) {
  sim::Module module(Config());
  EXPECT_EQ(Only(Exchange(module, kAddress, Set(kSystem, kRouteToMeOption, {1}))),
            (Bytes{kSystem, kAcknowledged | kRouteToMeOption, 0}));
  EXPECT_EQ(module.GetCounters().route_to_me, 1);
}

// The option is echoed with its get bit cleared, 0x3F, then the error flag and the code.
TEST(SimModule, UnknownOptionGetsAnErrorReply) {
  sim::Module module(Config());
  EXPECT_EQ(Only(Exchange(module, kAddress, Get(kSystem, 0x3F))),
            (Bytes{kSystem, 0x3F, kErrorReply, kInvalidOption}));
}

// kAddress + 2 matches neither the module nor anything behind it, so nothing comes back.
TEST(SimModule, PacketsForAnotherAddressAreNotAnswered) {
  sim::Module module(Config());
  EXPECT_TRUE(Exchange(module, kAddress + 2, Get(kSystem, kModelOption)).empty());
}

// Each part is three header bytes, up to 24 name bytes and one trailer byte with the more-follows
// flag and the part index; the 41-byte name splits into 24 and 17, so the first part is 3 + 24 + 1
// = 28 bytes.
TEST(SimModule, NameAsABytesValue) {
  sim::Module module(Config());
  const std::vector<Packet> parts = Exchange(module, kAddress, Get(kSystem, kNameOption));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].data.size(), 28u);
  EXPECT_EQ(parts[0].data.back(), 0x80);  // more follows, packet 0
  EXPECT_EQ(parts[1].data.back(), 0x01);  // the last, packet 1
  std::string name;
  // Reassembly drops each part's header and trailer.
  for (const Packet& part : parts) name.append(part.data.begin() + 3, part.data.end() - 1);
  EXPECT_EQ(name, Config().name);
}

TEST(SimModule, InformationQueriesAndEcho) {
  sim::ModuleConfig config = Config();
  config.uei_bytes = true;
  sim::Module module(config);
  constexpr uint8_t kBuildQuery = 255, kHasUEI = 1;
  // The build, 1234, comes back as four bytes after the echoed query.
  EXPECT_EQ(Only(Exchange(module, kAddress, {kInformation, kBuildQuery})),
            (Bytes{kInformation, kBuildQuery, 0, 0, 0x04, 0xD2}));
  // Asks whether the update command's option takes sets: the answer echoes the query with last
  // byte 0 for kBytesOption, and kInvalidOption for the option after it.
  EXPECT_EQ(Only(Exchange(module, kAddress, {kInformation, kHasUEI, kUpdate, kBytesOption, 0, kSet})),
            (Bytes{kInformation, kHasUEI, kUpdate, kBytesOption, 0, 0}));
  EXPECT_EQ(Only(Exchange(module, kAddress, {kInformation, kHasUEI, kUpdate, kBytesOption + 1, 0, kSet})),
            (Bytes{kInformation, kHasUEI, kUpdate, kBytesOption + 1, 0, kInvalidOption}));
  // Debug packets are echoed unchanged.
  EXPECT_EQ(Only(Exchange(module, kAddress, {kDebug, 1, 2, 3})), (Bytes{kDebug, 1, 2, 3}));
}

TEST(SimModule, RouterForwardsAndAnswersProbes) {
  sim::ModuleConfig router_config = Config();
  router_config.address = 2;
  sim::Module router(router_config);
  sim::ModuleConfig behind = Config();
  behind.address = 10;
  behind.serial = 0x2181F0EE;
  auto sub = std::make_shared<sim::Module>(behind);
  router.AddSubModule(sub);
  constexpr uint8_t kNotFoundStatus = 0x80 | 3;
  // A two-byte I2C write to each address: only the module's is answered.
  EXPECT_EQ(Only(Exchange(router, 2, {kI2C, 0, 10, 2, 0, 0, 0})), (Bytes{kI2C, 0, 10, 0, 0}));
  EXPECT_EQ(Only(Exchange(router, 2, {kI2C, 0, 12, 2, 0, 0, 0})), (Bytes{kI2C, 0, 12, 0, kNotFoundStatus}));
  // A packet sent to the router but addressed to 10 is answered by the sub-module under its own
  // address and serial.
  const std::vector<Packet> answer = Exchange(router, 10, Get(kSystem, kSerialOption));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].address, 10);
  EXPECT_EQ(answer[0].data, (Bytes{kSystem, kSerialOption, 0, 0x21, 0x81, 0xF0, 0xEE}));
  // Only the forwarded get reaches the sub-module's packet counter; the I2C probe to its address
  // is answered without it.
  EXPECT_EQ(sub->GetCounters().packets, 1u);
}

TEST(SimModule, LoaderIsReceivedAndStarted) {
  sim::Module module(Config());
  // Init answers the load base, Prepare the block size from Config, Data the count of bytes taken,
  // 3, Sum their total 1 + 2 + 3 = 6, and Load starts the loader.
  EXPECT_EQ(Only(Exchange(module, kAddress, Update(kInit))), (Bytes{kUpdate, kInit, 0x20, 0, 0, 0}));  // load base
  EXPECT_EQ(Only(Exchange(module, kAddress, Prepare(0x20000000))), (Bytes{kUpdate, kReply, 0, 0, 8}));  // block size
  EXPECT_EQ(Only(Exchange(module, kAddress, Data({1, 2, 3}))), (Bytes{kUpdate, kData, 3}));
  EXPECT_EQ(Only(Exchange(module, kAddress, Update(kSum))), SumReply(6));
  sim::LinkAction action;
  EXPECT_EQ(Only(Exchange(module, kAddress, Update(kLoad), &action)), (Bytes{kUpdate, kLoad}));
  EXPECT_EQ(action, sim::LinkAction::Drop);  // the loader comes back on a new link
  EXPECT_TRUE(module.RunningLoader());
  // The loader is recorded as blocks of start address and bytes.
  EXPECT_EQ(module.LoaderBlocks(), (std::vector<std::pair<uint32_t, Bytes>>{{0x20000000, {1, 2, 3}}}));
}

TEST(SimModule, FirmwareIsWrittenAndTheModuleReboots) {
  sim::Module module(Config());
  // Load with no loader sent still starts the loader, which then takes firmware.
  Exchange(module, kAddress, Update(kLoad));
  // Two WRITEs extend one flash segment; a sum covers the bytes since the
  // last one.
  Exchange(module, kAddress, Prepare(0x1000));
  Exchange(module, kAddress, Data({10, 20}));
  // 10 + 20 = 30.
  EXPECT_EQ(Only(Exchange(module, kAddress, Update(kSum))), SumReply(30));
  EXPECT_EQ(Only(Exchange(module, kAddress, Write(2))), (Bytes{kUpdate, kReply, 0}));
  Exchange(module, kAddress, Data({30}));
  // Only the byte sent since the previous sum counts, so again 30.
  EXPECT_EQ(Only(Exchange(module, kAddress, Update(kSum))), SumReply(30));
  Exchange(module, kAddress, Write(1));
  // The second WRITE appended to the same segment; reading one byte past its end gives no value.
  EXPECT_EQ(module.ReadFlash(0x1000, 3), (Bytes{10, 20, 30}));
  EXPECT_FALSE(module.ReadFlash(0x1000, 4).has_value());

  sim::LinkAction action;
  // The reboot is not answered; the link drops and the module comes back out of the loader with
  // next_build as its build.
  EXPECT_TRUE(Exchange(module, kAddress, Update(kReboot), &action).empty());
  EXPECT_EQ(action, sim::LinkAction::Drop);
  EXPECT_FALSE(module.RunningLoader());
  EXPECT_EQ(module.Config().build, Config().next_build);
}

// One line per flash segment and loader block: the address as eight hex digits, then the bytes in
// hex, so 10, 20, 30 are 0A 14 1E.
TEST(SimModule, DumpsFlashAndLoader) {
  sim::Module module(Config());
  Exchange(module, kAddress, Update(kInit));
  Exchange(module, kAddress, Prepare(0x20000000));
  Exchange(module, kAddress, Data({1, 2, 3}));
  Exchange(module, kAddress, Update(kLoad));
  Exchange(module, kAddress, Prepare(0x1000));
  Exchange(module, kAddress, Data({10, 20, 30}));
  Exchange(module, kAddress, Write(3));
  testsupport::TempDir temp;
  const std::string dump = (temp.path() / "dump").string();
  ASSERT_TRUE(module.DumpToFile(dump));
  std::ifstream in(dump);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "flash 00001000: 0A 14 1E\nloader 20000000: 01 02 03\n");
}

// The 24-byte part with trailer 0x80 is taken silently and the last part with trailer 0x01 is
// acknowledged; the sum is 24 × 1 + 2 × 2 = 28 and all 26 bytes are written.
TEST(SimModule, FirmwareAsUEIBytes) {
  sim::ModuleConfig config = Config();
  config.uei_bytes = true;
  sim::Module module(config);
  Exchange(module, kAddress, Update(kLoad));
  Exchange(module, kAddress, Prepare(0x2000));
  Bytes first = Set(kUpdate, kBytesOption, Bytes(24, 1));
  first.push_back(0x80);  // more follows, packet 0
  EXPECT_TRUE(Exchange(module, kAddress, first).empty());
  Bytes last = Set(kUpdate, kBytesOption, {2, 2});
  last.push_back(0x01);  // the last, packet 1
  EXPECT_EQ(Only(Exchange(module, kAddress, last)), (Bytes{kUpdate, kAcknowledged | kBytesOption, 0}));
  EXPECT_EQ(Only(Exchange(module, kAddress, Update(kSum))), SumReply(28));
  Exchange(module, kAddress, Write(26));
  EXPECT_EQ(module.ReadFlash(0x2000, 26)->back(), 2);
}

// Without uei_bytes the same set gets the error flag and kInvalidOption after the acknowledged
// option.
TEST(SimModule, UEIBytesRefusedWithoutTheFeature) {
  sim::Module module(Config());
  Bytes only = Set(kUpdate, kBytesOption, {2});
  only.push_back(0x00);
  EXPECT_EQ(Only(Exchange(module, kAddress, only)),
            (Bytes{kUpdate, kAcknowledged | kBytesOption, kErrorReply, kInvalidOption}));
}

// With loader_uses_default_serial the loader runs under kDefaultLoaderSerial, and the reboot
// brings back the configured serial.
TEST(SimModule, GenericLoaderComesBackUnderTheDefaultSerial) {
  sim::ModuleConfig config = Config();
  config.loader_uses_default_serial = true;
  sim::Module module(config);
  Exchange(module, kAddress, Update(kLoad));
  EXPECT_EQ(module.CurrentSerial(), sim::kDefaultLoaderSerial);
  Exchange(module, kAddress, Update(kReboot));
  EXPECT_EQ(module.CurrentSerial(), 0x40F5849Au);
}

// Slot 2 of store 0 is opened for writing as handle 1, written and closed, then opened for reading
// as handle 2. Capacity and size come in two bytes most significant first: 0x0400 and 3. The
// write's answer ends in 60, which is 10 + 20 + 30.
TEST(SimModule, StoreSlotWrittenAndReadBack) {
  sim::Module module(Config());
  constexpr uint8_t kCapacity = 1, kSize = 2, kOpenRead = 3, kOpenWrite = 4, kRead = 6, kWriteSlot = 7, kClose = 8;
  constexpr uint8_t kMedia = 31;
  EXPECT_EQ(Only(Exchange(module, kAddress, {kStore, kCapacity, 0, 2})), (Bytes{kStore, kCapacity, 0, 2, 0x04, 0x00}));
  EXPECT_EQ(Only(Exchange(module, kAddress, {kStore, kOpenWrite, 0, 2})), (Bytes{kStore, kOpenWrite, 0, 2, 1}));
  EXPECT_EQ(Only(Exchange(module, kAddress, {kStore, kWriteSlot, 1, 10, 20, 30})), (Bytes{kStore, kWriteSlot, 1, 60}));
  EXPECT_EQ(Only(Exchange(module, kAddress, {kStore, kClose, 1})), (Bytes{kStore, kClose, 1, 0}));
  EXPECT_EQ(module.StoreSlot(0, 2), (Bytes{10, 20, 30}));
  EXPECT_EQ(Only(Exchange(module, kAddress, {kStore, kSize, 0, 2})), (Bytes{kStore, kSize, 0, 2, 0, 3}));
  EXPECT_EQ(Only(Exchange(module, kAddress, {kStore, kOpenRead, 0, 2})), (Bytes{kStore, kOpenRead, 0, 2, 2}));
  EXPECT_EQ(Only(Exchange(module, kAddress, {kStore, kRead, 2})), (Bytes{kStore, kRead, 2, 10, 20, 30}));
  // Writing through a handle opened for reading.
  EXPECT_EQ(Only(Exchange(module, kAddress, {kStore, kWriteSlot, 2, 1})),
            (Bytes{kStore, kErrorReply | kWriteSlot, 2, kMedia}));
}

// Sub-codes carry the area in their low bits, with flags for the first part and for writing, and
// each write is answered by its sub-code alone. The end request carries 0, 3, matching the three
// bytes written; a read with the first flag answers the area without it, then the data.
TEST(SimModule, FactoryDataWrittenAndReadBack) {
  sim::Module module(Config());
  constexpr uint8_t kArea = 3, kFirst = 0x40, kWriting = 0x10, kEnd = 0x20;
  EXPECT_EQ(Only(Exchange(module, kAddress, {kFactory, kFirst | kWriting | kArea, 1, 2})),
            (Bytes{kFactory, kFirst | kWriting | kArea}));  // echoes the sub-code
  EXPECT_EQ(Only(Exchange(module, kAddress, {kFactory, kWriting | kArea, 3})), (Bytes{kFactory, kWriting | kArea}));
  EXPECT_EQ(Only(Exchange(module, kAddress, {kFactory, kEnd, 0, 3})), (Bytes{kFactory, kEnd}));
  EXPECT_EQ(module.FactoryData(kArea), (Bytes{1, 2, 3}));
  EXPECT_EQ(Only(Exchange(module, kAddress, {kFactory, kFirst | kArea})), (Bytes{kFactory, kArea, 1, 2, 3}));
}

TEST(SimModule, StreamsOnlyWhenEnabled) {
  sim::Module module(Config());
  constexpr uint8_t kEnable = 1, kVersionOption = 7, kU32Sample = 3, kU16SubindexedSample = 6;
  std::vector<Packet> unsolicited;
  module.SetUnsolicitedSender([&](const Packet& p) { unsolicited.push_back(p); });
  // A sample for a key not enabled is refused with false and nothing is sent.
  EXPECT_FALSE(module.SendStreamSample(kSystem, kVersionOption, 0, kU32Sample, 1));
  // The key: module, command, option, index.
  EXPECT_EQ(Only(Exchange(module, kAddress, Set(kStreams, kEnable, {kAddress, kSystem, kVersionOption, 0}))),
            (Bytes{kStreams, kAcknowledged | kEnable, 0}));
  EXPECT_EQ(Only(Exchange(module, kAddress, Get(kStreams, kEnable))), (Bytes{kStreams, kEnable, 0, 1}));
  // Sample layout: command, option, 0x40, sample type, the 8-byte timestamp and then the 4-byte
  // value, both most significant first, then a final 0.
  EXPECT_TRUE(module.SendStreamSample(kSystem, kVersionOption, 0, kU32Sample, 0x01020304, 0, 0x1122334455667788ull));
  ASSERT_EQ(unsolicited.size(), 1u);
  EXPECT_EQ(unsolicited[0].data, (Bytes{kSystem, kVersionOption, 0x40, kU32Sample, 0x11, 0x22, 0x33, 0x44, 0x55,
                                        0x66, 0x77, 0x88, 1, 2, 3, 4, 0}));
  // The sub-indexed 16-bit sample makes a 16-byte packet, one shorter than the 32-bit one.
  EXPECT_TRUE(module.SendStreamSample(kSystem, kVersionOption, 0, kU16SubindexedSample, 0xABCD, 9));
  EXPECT_EQ(unsolicited[1].data.size(), 16u);
  EXPECT_EQ(unsolicited[1].data[4], 9);  // the sub-index
}

// A case names the test, gives the fault text for the config, and checks the module afterwards.
struct FaultCase {
  const char* name;
  const char* fault;
  std::function<void(sim::Module&)> check;
};

class FaultModes : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultModes, AppliesTheFault) {
  // Faults are parsed from config text as a real config gives them, so the fault syntax is covered
  // as well.
  std::istringstream config(std::string("[module]\naddress = 6\nblock_size = 8\nfault = ") +
                            GetParam().fault + "\n");
  const sim::ModuleSetup setup = sim::ParseSimConfig(config).at(0);
  sim::Module module(setup.config);
  Exchange(module, kAddress, Update(kInit));
  Exchange(module, kAddress, Update(kLoad));  // running the loader
  // Faults are set only after Init and Load, so those setup packets are not hit.
  module.SetFaults(setup.faults);
  GetParam().check(module);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, FaultModes,
    ::testing::Values(
        FaultCase{"wrong_sum_once", "wrong_sum_once",
                  [](sim::Module& m) {
                    // The first sum after the fault is one too high, 6 for the byte 5; the next
                    // sum is right.
                    Exchange(m, kAddress, Data({5}));
                    EXPECT_EQ(Only(Exchange(m, kAddress, Update(kSum))), SumReply(6));
                    Exchange(m, kAddress, Data({5}));
                    EXPECT_EQ(Only(Exchange(m, kAddress, Update(kSum))), SumReply(5));
                  }},
        FaultCase{"drop_reply_once", "drop_reply_once",
                  [](sim::Module& m) {
                    // The first answer is lost; the next data packet is answered.
                    EXPECT_TRUE(Exchange(m, kAddress, Data({5})).empty());
                    EXPECT_EQ(Only(Exchange(m, kAddress, Data({5}))), (Bytes{kUpdate, kData, 1}));
                  }},
        FaultCase{"wrong_count_once", "wrong_count_once",
                  [](sim::Module& m) {
                    // The first answer counts one byte of two, as if one were lost; the resend is
                    // answered with 2 and counted in data_resends.
                    EXPECT_EQ(Only(Exchange(m, kAddress, Data({5, 6}))), (Bytes{kUpdate, kData, 1}));
                    EXPECT_EQ(Only(Exchange(m, kAddress, Data({5, 6}))), (Bytes{kUpdate, kData, 2}));
                    EXPECT_EQ(m.GetCounters().data_resends, 1u);
                  }},
        FaultCase{"wrong_count_always", "wrong_count_always",
                  [](sim::Module& m) {
                    for (int i = 0; i < 3; ++i)
                      EXPECT_EQ(Only(Exchange(m, kAddress, Data({5, 6}))), (Bytes{kUpdate, kData, 1}));
                  }},
        FaultCase{"prepare_status", "prepare_status:4",
                  [](sim::Module& m) {
                    // Status 4 replaces 0; the block size still follows.
                    EXPECT_EQ(Only(Exchange(m, kAddress, Prepare(0))), (Bytes{kUpdate, kReply, 4, 0, 8}));
                  }},
        FaultCase{"write_status", "write_status:2",
                  [](sim::Module& m) {
                    Exchange(m, kAddress, Prepare(0));
                    Exchange(m, kAddress, Data({5}));
                    EXPECT_EQ(Only(Exchange(m, kAddress, Write(1))), (Bytes{kUpdate, kReply, 2}));
                    // The failed write leaves no flash segment.
                    EXPECT_TRUE(m.FlashSegments().empty());
                  }},
        FaultCase{"disconnect_mid_firmware", "disconnect_after:3",
                  [](sim::Module& m) {
                    sim::LinkAction action;
                    // Two bytes pass; the data packet carrying the third byte drops the link.
                    Exchange(m, kAddress, Data({1, 2}), &action);
                    EXPECT_EQ(action, sim::LinkAction::None);
                    Exchange(m, kAddress, Data({3}), &action);
                    EXPECT_EQ(action, sim::LinkAction::Drop);
                  }},
        FaultCase{"corrupt_byte_once", "corrupt_byte_once",
                  [](sim::Module& m) {
                    // An extra packet comes before the answer; the next exchange is normal again.
                    const std::vector<Packet> answers = Exchange(m, kAddress, {kDebug, 1});
                    ASSERT_EQ(answers.size(), 2u);
                    EXPECT_EQ(answers[0].address, 3);  // odd: breaks the host's framing
                    EXPECT_EQ(Exchange(m, kAddress, {kDebug, 1}).size(), 1u);
                  }},
        FaultCase{"slow_reply", "slow_reply:50",
                  [](sim::Module& m) {
                    const auto start = std::chrono::steady_clock::now();
                    Exchange(m, kAddress, {kDebug, 1});
                    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
                  }},
        FaultCase{"sync_delay_once", "sync_delay_once:60",
                  [](sim::Module& m) {
                    auto start = std::chrono::steady_clock::now();
                    // Only the first synchronisation waits the 60 ms.
                    EXPECT_EQ(Exchange(m, kSyncAddress, {}).size(), 1u);
                    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
                    start = std::chrono::steady_clock::now();
                    EXPECT_EQ(Exchange(m, kSyncAddress, {}).size(), 1u);  // once only
                    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
                  }},
        FaultCase{"duplicate_replies", "duplicate_replies",
                  [](sim::Module& m) {
                    // The one answer arrives twice, byte for byte the same.
                    const std::vector<Packet> answers = Exchange(m, kAddress, Data({5}));
                    ASSERT_EQ(answers.size(), 2u);
                    EXPECT_EQ(answers[0].data, answers[1].data);
                  }},
        FaultCase{"unrelated_before_reply", "unrelated_before_reply",
                  [](sim::Module& m) {
                    const std::vector<Packet> answers = Exchange(m, kAddress, Data({5}));
                    ASSERT_EQ(answers.size(), 2u);
                    EXPECT_EQ(answers[0].data[0], kSystem);  // a system entity report first
                    EXPECT_EQ(answers[1].data, (Bytes{kUpdate, kData, 1}));
                  }},
        FaultCase{"stale_i2c_answer_once", "stale_i2c_answer_once",
                  [](sim::Module& m) {
                    m.SetI2CDevice(0x50, {7, 8});
                    // A stale 25-byte answer comes before the real one, which carries the device's
                    // bytes 7, 8.
                    const std::vector<Packet> answers = Exchange(m, kAddress, {kI2C, 0, 0x51, 2, 0});
                    ASSERT_EQ(answers.size(), 2u);
                    EXPECT_EQ(answers[0].data.size(), 25u);  // an earlier 20-byte read's answer
                    EXPECT_EQ(answers[1].data, (Bytes{kI2C, 0, 0x51, 2, 0, 7, 8}));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A [submodule] goes into behind of the section before it instead of becoming a setup of its own,
// hence two setups from three sections.
TEST(SimConfig, ParsesModulesRoutersAndFaults) {
  std::istringstream text(
      "# a router with a module behind it\n"
      "[router]\ntransport = tcp:9100\nserial = D272031D\naddress = 2\n"
      "[submodule]\nserial = 2181F0EE\naddress = 10\nversion = 2.9.1\n"
      "[module]\ntransport = serial\nuei_bytes = true\nfeatures = 0x80000000\n"
      "loader_serial = default\nfault = refuse_connections\nrestart = close\n");
  const std::vector<sim::ModuleSetup> setups = sim::ParseSimConfig(text);
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(setups[0].tcp_port, 9100);
  EXPECT_EQ(setups[0].config.serial, 0xD272031Du);
  ASSERT_EQ(setups[0].behind.size(), 1u);
  // Version text is packed as these expected values show: 2.9.1 gives 0x29000001.
  EXPECT_EQ(setups[0].behind[0].config.version, 0x29000001u);
  EXPECT_EQ(setups[1].transport, "serial");
  EXPECT_TRUE(setups[1].config.uei_bytes);
  EXPECT_TRUE(setups[1].config.loader_uses_default_serial);
  EXPECT_TRUE(setups[1].faults.refuse_connections);
  EXPECT_EQ(setups[1].config.restart, sim::Restart::Close);
  // An unknown key makes the parser throw.
  std::istringstream bad("[module]\ncolour = red\n");
  EXPECT_THROW(sim::ParseSimConfig(bad), std::runtime_error);
  EXPECT_EQ(sim::PackVersion("2.15.3"), 0x2F020F03u);
}

}  // namespace
