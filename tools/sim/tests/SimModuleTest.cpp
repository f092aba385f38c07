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
  std::vector<Packet> answers;
  const sim::LinkAction result =
      module.Handle({address, std::move(data)}, [&](const Packet& p) { answers.push_back(p); });
  if (action) *action = result;
  return answers;
}

Bytes Only(const std::vector<Packet>& answers) {
  EXPECT_EQ(answers.size(), 1u);
  return answers.empty() ? Bytes{} : answers[0].data;
}

sim::ModuleConfig Config() {
  sim::ModuleConfig config;
  config.serial = 0x40F5849A;
  config.model = 0x02;
  config.address = 6;
  config.build = 1234;
  config.name = "A module with a name longer than 24 bytes";
  config.block_size = 8;
  return config;
}

TEST(SimModule, SynchronisationAndSystemValues) {
  sim::Module module(Config());
  const std::vector<Packet> sync = Exchange(module, 173, {});
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].address, 6);
  EXPECT_TRUE(sync[0].data.empty());
  EXPECT_TRUE(Exchange(module, 175, {1}).empty());
  EXPECT_EQ(module.GetCounters().force_route, 1);

  EXPECT_EQ(Only(Exchange(module, 6, {3, 0x48, 0x20})), (Bytes{3, 8, 0, 0x02}));
  EXPECT_EQ(Only(Exchange(module, 6, {3, 0x49, 0x20})), (Bytes{3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}));
  EXPECT_EQ(Only(Exchange(module, 6, {3, 0x6B, 0x20})), (Bytes{3, 43, 0, 0, 0, 0x04, 0xD2}));
  EXPECT_EQ(Only(Exchange(module, 6, {3, 0x94, 0x20, 1})), (Bytes{3, 0xD4, 0}));
  EXPECT_EQ(module.GetCounters().route_to_me, 1);
  // An option the module does not have: an error reply with the code.
  EXPECT_EQ(Only(Exchange(module, 6, {3, 0x7F, 0x20})), (Bytes{3, 0x3F, 0x80, 29}));
  // Packets for another address are not answered.
  EXPECT_TRUE(Exchange(module, 8, {3, 0x48, 0x20}).empty());
}

TEST(SimModule, NameAsABytesValue) {
  sim::Module module(Config());
  const std::vector<Packet> parts = Exchange(module, 6, {3, 0x60, 0x20});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].data.size(), 28u);
  EXPECT_EQ(parts[0].data.back(), 0x80);
  EXPECT_EQ(parts[1].data.back(), 0x01);
  std::string name;
  for (const Packet& part : parts) name.append(part.data.begin() + 3, part.data.end() - 1);
  EXPECT_EQ(name, Config().name);
}

TEST(SimModule, InformationQueriesAndEcho) {
  sim::ModuleConfig config = Config();
  config.uei_bytes = true;
  sim::Module module(config);
  EXPECT_EQ(Only(Exchange(module, 6, {73, 255})), (Bytes{73, 255, 0, 0, 0x04, 0xD2}));
  EXPECT_EQ(Only(Exchange(module, 6, {73, 1, 95, 10, 0, 0x80})), (Bytes{73, 1, 95, 10, 0, 0}));
  EXPECT_EQ(Only(Exchange(module, 6, {73, 1, 95, 11, 0, 0x80})), (Bytes{73, 1, 95, 11, 0, 29}));
  EXPECT_EQ(Only(Exchange(module, 6, {23, 1, 2, 3})), (Bytes{23, 1, 2, 3}));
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
  EXPECT_EQ(Only(Exchange(router, 2, {8, 0, 10, 2, 0, 0, 0})), (Bytes{8, 0, 10, 0, 0}));
  EXPECT_EQ(Only(Exchange(router, 2, {8, 0, 12, 2, 0, 0, 0})), (Bytes{8, 0, 12, 0, 0x83}));
  const std::vector<Packet> answer = Exchange(router, 10, {3, 0x49, 0x20});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].address, 10);
  EXPECT_EQ(answer[0].data, (Bytes{3, 9, 0, 0x21, 0x81, 0xF0, 0xEE}));
  EXPECT_EQ(sub->GetCounters().packets, 1u);
}

Bytes Data(std::initializer_list<uint8_t> bytes) {
  Bytes data = {95, 1};
  for (uint8_t byte : bytes) data.push_back(byte);
  return data;
}

TEST(SimModule, LoaderAndFirmwareTransfer) {
  sim::Module module(Config());
  EXPECT_EQ(Only(Exchange(module, 6, {95, 0})), (Bytes{95, 0, 0x20, 0, 0, 0}));
  EXPECT_EQ(Only(Exchange(module, 6, {95, 3, 0, 0x20, 0, 0, 0})), (Bytes{95, 7, 0, 0, 8}));
  EXPECT_EQ(Only(Exchange(module, 6, Data({1, 2, 3}))), (Bytes{95, 1, 3}));
  EXPECT_EQ(Only(Exchange(module, 6, {95, 4})), (Bytes{95, 7, 0, 0, 0, 0, 6}));
  sim::LinkAction action;
  EXPECT_EQ(Only(Exchange(module, 6, {95, 2}, &action)), (Bytes{95, 2}));
  EXPECT_EQ(action, sim::LinkAction::Drop);
  EXPECT_TRUE(module.RunningLoader());
  EXPECT_EQ(module.LoaderBlocks(), (std::vector<std::pair<uint32_t, Bytes>>{{0x20000000, {1, 2, 3}}}));

  // Firmware: two WRITEs extend one flash segment; the sum covers the bytes
  // since the last SUM.
  Exchange(module, 6, {95, 3, 0, 0, 0, 0x10, 0});
  Exchange(module, 6, Data({10, 20}));
  EXPECT_EQ(Only(Exchange(module, 6, {95, 4})), (Bytes{95, 7, 0, 0, 0, 0, 30}));
  EXPECT_EQ(Only(Exchange(module, 6, {95, 5, 0, 2})), (Bytes{95, 7, 0}));
  Exchange(module, 6, Data({30}));
  EXPECT_EQ(Only(Exchange(module, 6, {95, 4})), (Bytes{95, 7, 0, 0, 0, 0, 30}));
  Exchange(module, 6, {95, 5, 0, 1});
  EXPECT_EQ(module.ReadFlash(0x1000, 3), (Bytes{10, 20, 30}));
  EXPECT_FALSE(module.ReadFlash(0x1000, 4).has_value());

  EXPECT_TRUE(Exchange(module, 6, {95, 6}, &action).empty());
  EXPECT_EQ(action, sim::LinkAction::Drop);
  EXPECT_FALSE(module.RunningLoader());
  EXPECT_EQ(module.Config().build, Config().next_build);

  testsupport::TempDir temp;
  const std::string dump = (temp.path() / "dump").string();
  ASSERT_TRUE(module.DumpToFile(dump));
  std::ifstream in(dump);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "flash 00001000: 0A 14 1E\nloader 20000000: 01 02 03\n");
}

TEST(SimModule, UEIBytesDataAndDefaultSerialLoader) {
  sim::ModuleConfig config = Config();
  config.uei_bytes = true;
  config.loader_uses_default_serial = true;
  sim::Module module(config);
  Exchange(module, 6, {95, 2});
  EXPECT_EQ(module.CurrentSerial(), sim::kDefaultLoaderSerial);
  Exchange(module, 6, {95, 3, 0, 0, 0, 0x20, 0});
  Bytes first = {95, 0x8A, 0x20};
  for (int i = 0; i < 24; ++i) first.push_back(1);
  first.push_back(0x80);
  EXPECT_TRUE(Exchange(module, 6, first).empty());
  EXPECT_EQ(Only(Exchange(module, 6, {95, 0x8A, 0x20, 2, 2, 0x01})), (Bytes{95, 0xCA, 0}));
  EXPECT_EQ(Only(Exchange(module, 6, {95, 4})), (Bytes{95, 7, 0, 0, 0, 0, 28}));
  Exchange(module, 6, {95, 5, 0, 26});
  EXPECT_EQ(module.ReadFlash(0x2000, 26)->back(), 2);
  Exchange(module, 6, {95, 6});
  EXPECT_EQ(module.CurrentSerial(), 0x40F5849Au);

  sim::Module without(Config());
  EXPECT_EQ(Only(Exchange(without, 6, {95, 0x8A, 0x20, 2, 0x00})), (Bytes{95, 0xCA, 0x80, 29}));
}

TEST(SimModule, StoreSlotsFactoryDataAndStreams) {
  sim::Module module(Config());
  EXPECT_EQ(Only(Exchange(module, 6, {4, 1, 0, 2})), (Bytes{4, 1, 0, 2, 0x04, 0x00}));
  EXPECT_EQ(Only(Exchange(module, 6, {4, 4, 0, 2})), (Bytes{4, 4, 0, 2, 1}));
  EXPECT_EQ(Only(Exchange(module, 6, {4, 7, 1, 10, 20, 30})), (Bytes{4, 7, 1, 60}));
  EXPECT_EQ(Only(Exchange(module, 6, {4, 8, 1})), (Bytes{4, 8, 1, 0}));
  EXPECT_EQ(module.StoreSlot(0, 2), (Bytes{10, 20, 30}));
  EXPECT_EQ(Only(Exchange(module, 6, {4, 2, 0, 2})), (Bytes{4, 2, 0, 2, 0, 3}));
  EXPECT_EQ(Only(Exchange(module, 6, {4, 3, 0, 2})), (Bytes{4, 3, 0, 2, 2}));
  EXPECT_EQ(Only(Exchange(module, 6, {4, 6, 2})), (Bytes{4, 6, 2, 10, 20, 30}));
  EXPECT_EQ(Only(Exchange(module, 6, {4, 7, 2, 1})), (Bytes{4, 0x87, 2, 31}));  // opened for reading

  EXPECT_EQ(Only(Exchange(module, 6, {94, 0x53, 1, 2})), (Bytes{94, 0x53}));  // echoes the sub-code
  EXPECT_EQ(Only(Exchange(module, 6, {94, 0x13, 3})), (Bytes{94, 0x13}));
  EXPECT_EQ(Only(Exchange(module, 6, {94, 0x20, 0, 3})), (Bytes{94, 0x20}));
  EXPECT_EQ(module.FactoryData(3), (Bytes{1, 2, 3}));
  EXPECT_EQ(Only(Exchange(module, 6, {94, 0x43})), (Bytes{94, 3, 1, 2, 3}));

  std::vector<Packet> unsolicited;
  module.SetUnsolicitedSender([&](const Packet& p) { unsolicited.push_back(p); });
  EXPECT_FALSE(module.SendStreamSample(3, 7, 0, 3, 1));
  EXPECT_EQ(Only(Exchange(module, 6, {93, 0x81, 0x20, 6, 3, 7, 0})), (Bytes{93, 0xC1, 0}));
  EXPECT_EQ(Only(Exchange(module, 6, {93, 0x41, 0x20})), (Bytes{93, 1, 0, 1}));
  EXPECT_TRUE(module.SendStreamSample(3, 7, 0, 3, 0x01020304, 0, 0x1122334455667788ull));
  ASSERT_EQ(unsolicited.size(), 1u);
  EXPECT_EQ(unsolicited[0].data, (Bytes{3, 7, 0x40, 3, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                        1, 2, 3, 4, 0}));
  EXPECT_TRUE(module.SendStreamSample(3, 7, 0, 6, 0xABCD, 9));
  EXPECT_EQ(unsolicited[1].data.size(), 16u);
  EXPECT_EQ(unsolicited[1].data[4], 9);
}

struct FaultCase {
  const char* name;
  const char* fault;
  std::function<void(sim::Module&)> check;
};

class FaultModes : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultModes, AppliesTheFault) {
  std::istringstream config(std::string("[module]\naddress = 6\nblock_size = 8\nfault = ") +
                            GetParam().fault + "\n");
  const sim::ModuleSetup setup = sim::ParseSimConfig(config).at(0);
  sim::Module module(setup.config);
  Exchange(module, 6, {95, 0});
  Exchange(module, 6, {95, 2});  // running the loader
  module.SetFaults(setup.faults);
  GetParam().check(module);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, FaultModes,
    ::testing::Values(
        FaultCase{"wrong_sum_once", "wrong_sum_once",
                  [](sim::Module& m) {
                    Exchange(m, 6, Data({5}));
                    EXPECT_EQ(Only(Exchange(m, 6, {95, 4})), (Bytes{95, 7, 0, 0, 0, 0, 6}));
                    Exchange(m, 6, Data({5}));
                    EXPECT_EQ(Only(Exchange(m, 6, {95, 4})), (Bytes{95, 7, 0, 0, 0, 0, 5}));
                  }},
        FaultCase{"drop_reply_once", "drop_reply_once",
                  [](sim::Module& m) {
                    EXPECT_TRUE(Exchange(m, 6, Data({5})).empty());
                    EXPECT_EQ(Only(Exchange(m, 6, Data({5}))), (Bytes{95, 1, 1}));
                  }},
        FaultCase{"wrong_count_once", "wrong_count_once",
                  [](sim::Module& m) {
                    EXPECT_EQ(Only(Exchange(m, 6, Data({5, 6}))), (Bytes{95, 1, 1}));
                    EXPECT_EQ(Only(Exchange(m, 6, Data({5, 6}))), (Bytes{95, 1, 2}));
                    EXPECT_EQ(m.GetCounters().data_resends, 1u);
                  }},
        FaultCase{"wrong_count_always", "wrong_count_always",
                  [](sim::Module& m) {
                    for (int i = 0; i < 3; ++i)
                      EXPECT_EQ(Only(Exchange(m, 6, Data({5, 6}))), (Bytes{95, 1, 1}));
                  }},
        FaultCase{"prepare_status", "prepare_status:4",
                  [](sim::Module& m) {
                    EXPECT_EQ(Only(Exchange(m, 6, {95, 3, 0, 0, 0, 0, 0})), (Bytes{95, 7, 4, 0, 8}));
                  }},
        FaultCase{"write_status", "write_status:2",
                  [](sim::Module& m) {
                    Exchange(m, 6, {95, 3, 0, 0, 0, 0, 0});
                    Exchange(m, 6, Data({5}));
                    EXPECT_EQ(Only(Exchange(m, 6, {95, 5, 0, 1})), (Bytes{95, 7, 2}));
                    EXPECT_TRUE(m.FlashSegments().empty());
                  }},
        FaultCase{"disconnect_mid_firmware", "disconnect_after:3",
                  [](sim::Module& m) {
                    sim::LinkAction action;
                    Exchange(m, 6, Data({1, 2}), &action);
                    EXPECT_EQ(action, sim::LinkAction::None);
                    Exchange(m, 6, Data({3}), &action);
                    EXPECT_EQ(action, sim::LinkAction::Drop);
                  }},
        FaultCase{"corrupt_byte_once", "corrupt_byte_once",
                  [](sim::Module& m) {
                    const std::vector<Packet> answers = Exchange(m, 6, {23, 1});
                    ASSERT_EQ(answers.size(), 2u);
                    EXPECT_EQ(answers[0].address, 3);  // odd: breaks the host's framing
                    EXPECT_EQ(Exchange(m, 6, {23, 1}).size(), 1u);
                  }},
        FaultCase{"slow_reply", "slow_reply:50",
                  [](sim::Module& m) {
                    const auto start = std::chrono::steady_clock::now();
                    Exchange(m, 6, {23, 1});
                    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
                  }},
        FaultCase{"sync_delay_once", "sync_delay_once:60",
                  [](sim::Module& m) {
                    auto start = std::chrono::steady_clock::now();
                    EXPECT_EQ(Exchange(m, 173, {}).size(), 1u);
                    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
                    start = std::chrono::steady_clock::now();
                    EXPECT_EQ(Exchange(m, 173, {}).size(), 1u);  // once only
                    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
                  }},
        FaultCase{"duplicate_replies", "duplicate_replies",
                  [](sim::Module& m) {
                    const std::vector<Packet> answers = Exchange(m, 6, Data({5}));
                    ASSERT_EQ(answers.size(), 2u);
                    EXPECT_EQ(answers[0].data, answers[1].data);
                  }},
        FaultCase{"unrelated_before_reply", "unrelated_before_reply",
                  [](sim::Module& m) {
                    const std::vector<Packet> answers = Exchange(m, 6, Data({5}));
                    ASSERT_EQ(answers.size(), 2u);
                    EXPECT_EQ(answers[0].data[0], 3);  // a system entity report first
                    EXPECT_EQ(answers[1].data, (Bytes{95, 1, 1}));
                  }},
        FaultCase{"stale_i2c_answer_once", "stale_i2c_answer_once",
                  [](sim::Module& m) {
                    m.SetI2CDevice(0x50, {7, 8});
                    const std::vector<Packet> answers = Exchange(m, 6, {8, 0, 0x51, 2, 0});
                    ASSERT_EQ(answers.size(), 2u);
                    EXPECT_EQ(answers[0].data.size(), 25u);  // an earlier 20-byte read's answer
                    EXPECT_EQ(answers[1].data, (Bytes{8, 0, 0x51, 2, 0, 7, 8}));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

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
  EXPECT_EQ(setups[0].behind[0].config.version, 0x29000001u);
  EXPECT_EQ(setups[1].transport, "serial");
  EXPECT_TRUE(setups[1].config.uei_bytes);
  EXPECT_TRUE(setups[1].config.loader_uses_default_serial);
  EXPECT_TRUE(setups[1].faults.refuse_connections);
  EXPECT_EQ(setups[1].config.restart, sim::Restart::Close);
  std::istringstream bad("[module]\ncolour = red\n");
  EXPECT_THROW(sim::ParseSimConfig(bad), std::runtime_error);
  EXPECT_EQ(sim::PackVersion("2.15.3"), 0x2F020F03u);
}

}  // namespace
