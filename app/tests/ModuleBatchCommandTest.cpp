// -G -U with several modules in one run (-d LIST, -d all): each updated with
// its own build, side by side, a line per event named by the module, a table
// at the end and an exit status that is 0 only when every module succeeded.
// Simulated modules on TCP in the test's own network namespace.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "UpdateFixture.h"

namespace {

using tooltest::BirdSpec;
using tooltest::Bytes;
using tooltest::Lines;
using tooltest::MakeBird;

constexpr uint32_t kSerials[] = {0x1A000001, 0x1A000002, 0x1A000003};

BirdSpec BuildFor(uint32_t serial, const std::string& build, uint8_t fill) {
  BirdSpec spec;
  spec.serial = serial;
  spec.build = build;
  spec.version = build == "1001" ? "2.12.5" : "2.12.4";
  spec.firmware = BirdWriter::Pattern({fill, static_cast<uint8_t>(serial), 0x5C}, 700);
  return spec;
}

// A line of the closing table: serial, model, before, after, seconds, result.
std::vector<std::string> TableRow(const std::string& out, uint32_t serial) {
  char prefix[10];
  snprintf(prefix, sizeof prefix, "%08X ", serial);
  for (const std::string& line : Lines(out)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; in >> field;) fields.push_back(field);
    if (fields.size() >= 6) {
      std::string result = fields[5];
      for (size_t i = 6; i < fields.size(); ++i) result += " " + fields[i];
      return {fields[0], fields[1], fields[2], fields[3], result};
    }
  }
  return {};
}

// The seconds column of a module's row of the closing table.
double Seconds(const std::string& out, uint32_t serial) {
  char prefix[10];
  snprintf(prefix, sizeof prefix, "%08X ", serial);
  for (const std::string& line : Lines(out)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream in(line);
    std::string field;
    for (int i = 0; i < 5 && in >> field; ++i) {
    }
    return std::stod(field);
  }
  return -1;
}

class ModuleBatchTest : public tooltest::ToolTest {
 protected:
  // Three controllers on TCP, each on build 1000, with 1000 and 1001 on the
  // server; the one at `current` already runs 1001.
  std::vector<std::shared_ptr<sim::Module>> AddBench(std::map<uint32_t, sim::Faults> faults = {},
                                                      uint32_t current = 0) {
    std::vector<std::shared_ptr<sim::Module>> modules;
    uint8_t address = 10;
    for (uint32_t serial : kSerials) {
      sim::ModuleConfig config;
      config.serial = serial;
      config.address = address;
      address += 2;  // module addresses are even
      config.model = 0x0C;
      config.build = serial == current ? 1001 : 1000;
      config.next_build = 1001;
      modules.push_back(AddModule(config, faults[serial]));
      PublishBuilds(serial, {{BuildFor(serial, "1000", 0x10), "2.12.4"}, {BuildFor(serial, "1001", 0x20), "2.12.5"}});
    }
    return modules;
  }
  static Bytes Firmware(uint32_t serial) { return BuildFor(serial, "1001", 0x20).firmware; }
};

TEST_F(ModuleBatchTest, AListIsUpdatedSideBySide) {
  auto modules = AddBench();
  const auto r = Run({"-G", "-U", "-d", "1A000001,1A000002,1A000003", "-t", "TCP"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(modules[i]->ReadFlash(0x00010000, 700), Firmware(kSerials[i]));
    EXPECT_EQ(TableRow(r.out, kSerials[i]),
              (std::vector<std::string>{Hex(kSerials[i]), "HS-CTL4", "1000", "1001", "updated"}))
        << r.out;
    // Its own download and record.
    EXPECT_FALSE(ReadStoreFile(kSerials[i], "1001.bird").empty());
    EXPECT_NE(ReadStoreFile(kSerials[i], ".settings").find("LATEST_TRANSFER=1001.bird"), std::string::npos);
    // Not on a terminal: each event a line of its own, named by the module.
    EXPECT_NE(r.out.find(Hex(kSerials[i]) + ": Updating firmware with build: 1001\n"), std::string::npos) << r.out;
  }
}

TEST_F(ModuleBatchTest, AllOnTheNetworkAModuleOnItsBuildSkipped) {
  auto modules = AddBench({}, kSerials[1]);
  const auto r = Run({"-G", "-U", "-d", "all", "-t", "TCP", "-j", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(TableRow(r.out, kSerials[0])[4], "updated") << r.out;
  EXPECT_EQ(TableRow(r.out, kSerials[1]), (std::vector<std::string>{Hex(kSerials[1]), "HS-CTL4", "1001", "1001", "skipped"}))
      << r.out;
  EXPECT_EQ(TableRow(r.out, kSerials[2])[4], "updated") << r.out;
  EXPECT_EQ(modules[0]->ReadFlash(0x00010000, 700), Firmware(kSerials[0]));
  EXPECT_NE(modules[1]->ReadFlash(0x00010000, 700), Firmware(kSerials[1]));  // never written
  EXPECT_EQ(modules[2]->ReadFlash(0x00010000, 700), Firmware(kSerials[2]));

  // -OVERRIDE keeps its meaning: checks overridden, nothing skipped.
  const auto forced = Run({"-U", "-d", "1A000002,1A000003", "-t", "TCP", "-OVERRIDE"});
  EXPECT_EQ(forced.exit_code, 0) << forced.out << forced.err;
  EXPECT_EQ(TableRow(forced.out, kSerials[1])[4], "updated") << forced.out;
  EXPECT_EQ(modules[1]->ReadFlash(0x00010000, 700), Firmware(kSerials[1]));
}

// One module fails in the middle of its firmware: the others finish, the
// table says which, and the run's status is a failure.
TEST_F(ModuleBatchTest, OneFailureHarmsNoOther) {
  sim::Faults vanish;
  vanish.vanish_after_firmware_bytes = 300;
  auto modules = AddBench({{kSerials[1], vanish}});
  const auto r = Run({"-G", "-U", "-d", "1A000001,1A000002,1A000003,1A0000FF", "-t", "TCP", "-j", "2"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(TableRow(r.out, kSerials[0])[4], "updated") << r.out;
  EXPECT_EQ(TableRow(r.out, kSerials[1])[4].rfind("failed: ", 0), 0u) << r.out;
  EXPECT_EQ(TableRow(r.out, kSerials[2])[4], "updated") << r.out;
  EXPECT_EQ(TableRow(r.out, 0x1A0000FF)[4].rfind("failed: ", 0), 0u) << r.out;  // never there
  EXPECT_EQ(modules[0]->ReadFlash(0x00010000, 700), Firmware(kSerials[0]));
  EXPECT_EQ(modules[2]->ReadFlash(0x00010000, 700), Firmware(kSerials[2]));
  EXPECT_EQ(ReadStoreFile(kSerials[1], ".settings").find("LATEST_TRANSFER"), std::string::npos);
  EXPECT_NE(r.err.find("1A000002: "), std::string::npos) << r.err;
}

TEST_F(ModuleBatchTest, OneJsonDocument) {
  AddBench({}, kSerials[2]);
  const auto r = Run({"-G", "-U", "-d", "all", "-t", "TCP", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const nlohmann::json document = nlohmann::json::parse(r.out);
  ASSERT_EQ(document["modules"].size(), 3u) << r.out;
  EXPECT_TRUE(document["all_succeeded"].get<bool>());
  for (const nlohmann::json& module : document["modules"]) {
    const bool current = module["serial"] == Hex(kSerials[2]);
    EXPECT_EQ(module["result"], current ? "skipped" : "updated") << module;
    EXPECT_EQ(module["build_before"], current ? 1001 : 1000) << module;
    EXPECT_EQ(module["build_after"], 1001) << module;
    EXPECT_EQ(module["model"], "HS-CTL4");
    EXPECT_TRUE(module["reason"].is_null());
  }
}

// Ctrl-C: every module's run is told to stop, none is started after it, and
// the table says which finished.
TEST_F(ModuleBatchTest, InterruptedRunSaysWhichFinished) {
  sim::Faults slow;
  slow.slow_reply_ms = 20;
  auto modules = AddBench({{kSerials[0], {}}, {kSerials[1], slow}, {kSerials[2], slow}});
  // Ctrl-C a moment after the first module is done, while the second's run
  // goes on.
  std::optional<std::chrono::steady_clock::time_point> first_done;
  const auto r = Run({"-G", "-U", "-d", "1A000001,1A000002,1A000003", "-t", "TCP", "-j", "1"}, "", [&] {
    if (!first_done && modules[0]->Config().build == 1001) first_done = std::chrono::steady_clock::now();
    return first_done && std::chrono::steady_clock::now() - *first_done > std::chrono::milliseconds(300);
  });
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_EQ(TableRow(r.out, kSerials[0])[4], "updated") << r.out;
  EXPECT_EQ(TableRow(r.out, kSerials[1])[4].rfind("failed: interrupted", 0), 0u) << r.out;
  EXPECT_EQ(TableRow(r.out, kSerials[2])[4], "failed: interrupted before its turn") << r.out;
}

// Behind a router: every module on its I2C network.
TEST_F(ModuleBatchTest, AllBehindARouter) {
  std::vector<std::shared_ptr<sim::Module>> behind;
  uint8_t address = 4;
  for (uint32_t serial : {kSerials[0], kSerials[1]}) {
    sim::ModuleConfig config;
    config.serial = serial;
    config.address = address;
    address += 2;
    config.router_address = 8;
    config.model = 0x0C;
    config.build = 1000;
    behind.push_back(std::make_shared<sim::Module>(config));
    PublishBuilds(serial, {{BuildFor(serial, "1000", 0x10), "2.12.4"}, {BuildFor(serial, "1001", 0x20), "2.12.5"}});
  }
  sim::ModuleConfig router;
  router.serial = 0xD272031D;
  router.address = 8;
  auto hub = AddRouter(router, behind);
  const auto r = Run({"-G", "-U", "-d", "all", "-r", "D272031D", "-t", "TCP"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(TableRow(r.out, kSerials[i])[4], "updated") << r.out;
    EXPECT_EQ(behind[i]->ReadFlash(0x00010000, 700), Firmware(kSerials[i]));
  }
  EXPECT_TRUE(hub->FlashSegments().empty());
}

// A module found, then gone before its turn: its run fails, the others' do
// not.
TEST_F(ModuleBatchTest, AModuleThatVanishesBeforeItsTurn) {
  auto modules = AddBench();
  std::atomic<bool> done{false};
  std::thread remover([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline && modules[0]->Config().build != 1001)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    transports_[2]->Stop();  // the third module's port closes for good
  });
  // Named, the modules go in the order given: the third one's turn comes last.
  const auto r = Run({"-G", "-U", "-d", "1A000001,1A000002,1A000003", "-t", "TCP", "-j", "1"});
  done = true;
  remover.join();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(TableRow(r.out, kSerials[0])[4], "updated") << r.out;
  EXPECT_EQ(TableRow(r.out, kSerials[1])[4], "updated") << r.out;
  EXPECT_EQ(TableRow(r.out, kSerials[2])[4], "failed: Failed to connect to module [1A000003]") << r.out;
}

// On a terminal: a line per module, redrawn in place (the cursor goes back
// up over them), ending with each module's result, then the table.
TEST_F(ModuleBatchTest, OnATerminalEachModuleHasALineRedrawnInPlace) {
  AddBench({}, kSerials[2]);
  int status = -1;
  const std::string screen = RunOnTerminal({"-G", "-U", "-d", "all", "-t", "TCP"}, &status);
  ASSERT_EQ(status, 0) << screen;
  EXPECT_NE(screen.find("\x1b[3A"), std::string::npos) << screen;
  // Drawn before the search had heard any module: no cursor move over the
  // lines above ("0A" moves one line up, as "1A" does).
  EXPECT_EQ(screen.find("\x1b[0A"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("1A000001: "), std::string::npos) << "log lines on a terminal";
  const size_t table = screen.find("Serial    Model");
  ASSERT_NE(table, std::string::npos) << screen;
  const std::string last_drawing = screen.substr(screen.rfind("\x1b[3A", table));
  for (const char* line : {"1A000001  HS-CTL4        updated", "1A000002  HS-CTL4        updated",
                           "1A000003  HS-CTL4        skipped"})
    EXPECT_NE(last_drawing.find(line), std::string::npos) << line << "\n" << last_drawing;
}

// Stopped in the middle of its firmware, a module is named as such: its
// run said so, and running the update again is safe.
TEST_F(ModuleBatchTest, AModuleStoppedInItsFirmwareIsNamedHalfWritten) {
  sim::Faults slow;
  slow.slow_reply_ms = 100;  // the firmware takes long enough to be stopped in
  auto modules = AddBench({{kSerials[0], slow}});
  // Ctrl-C a moment into the firmware, once the module runs its loader.
  std::optional<std::chrono::steady_clock::time_point> in_loader;
  const auto r = Run({"-G", "-U", "-d", "1A000001,1A000002", "-t", "TCP", "-j", "1"}, "", [&] {
    if (!in_loader && modules[0]->RunningLoader()) in_loader = std::chrono::steady_clock::now();
    return in_loader && std::chrono::steady_clock::now() - *in_loader > std::chrono::milliseconds(150);
  });
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_EQ(TableRow(r.out, kSerials[0])[4],
            "failed: interrupted with its firmware half written: running the update again is safe")
      << r.out << r.err;
  EXPECT_EQ(TableRow(r.out, kSerials[1])[4], "failed: interrupted before its turn") << r.out;
}

TEST_F(ModuleBatchTest, SeveralModulesGoWithGetAndUpdateOnly) {
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"-B", "-d", "1A000001,1A000002"},
       "Several serial numbers, or all, go with -G and -U only: give other commands one module\n"},
      {{"-U", "-d", "all", "-f", "/nonexistent.bird"},
       "A file given with -f is one module's: leave it out to update several modules\n"},
      {{"-U", "-d", "all", "-t", "RECOVER", "-s", "/dev/null"},
       "Recovery takes one module at a time: give one serial number\n"},
      {{"-U", "-d", "1A000001,,1A000002"}, "Invalid serial number obtained from argument []\n"},
  };
  for (const auto& c : cases) {
    const auto r = Run(c.words);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// A module's run is told where the search heard its module (on TCP/IP):
// it opens it there instead of searching again, which would wait behind the
// search still running; elsewhere, or told nothing usable, it searches.
TEST_F(ModuleBatchTest, AModuleRunOpensItsModuleWhereTheSearchHeardIt) {
  sim::ModuleConfig config;
  config.serial = kSerials[0];
  config.address = 10;
  config.model = 0x0C;
  config.build = 1000;
  config.next_build = 1001;
  auto silent = std::make_shared<sim::Module>(config);  // answers no search
  auto transport = std::make_unique<sim::TcpTransport>(silent, "192.0.2.1", 0);
  ASSERT_TRUE(transport->Start());
  const std::string at = "192.0.2.1:" + std::to_string(transport->port());
  transports_.push_back(std::move(transport));
  PublishBuilds(kSerials[0], {{BuildFor(kSerials[0], "1001", 0x20), "2.12.5"}});
  const std::string batch = "HELMSPIRE_UPDATER_MODULE_OF_BATCH=1";
  const struct {
    const char* name;
    std::string module_at;
    int exit_code;
  } cases[] = {
      {"nowhere said", "", 1},
      {"not an address", "HELMSPIRE_UPDATER_MODULE_AT=192.0.2:80", 1},
      {"a port where nothing listens", "HELMSPIRE_UPDATER_MODULE_AT=192.0.2.1:1", 1},
      {"where it answered", "HELMSPIRE_UPDATER_MODULE_AT=" + at, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = {batch};
    if (!c.module_at.empty()) env.push_back(c.module_at);
    const auto r = Run({"-G", "-U", "-d", Hex(kSerials[0]), "-t", "TCP"}, "", nullptr, env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  }
  EXPECT_EQ(silent->ReadFlash(0x00010000, 700), Firmware(kSerials[0]));
}

// A search on TCP/IP ends only after seconds of silence; modules start as
// they are heard. Stray datagrams to the search's port keep it listening
// here until every module has been updated (or 20 s have passed).
TEST_F(ModuleBatchTest, ModulesStartWhileTheSearchStillListens) {
  auto modules = AddBench();
  std::atomic<bool> done{false};
  bool all_updated_while_searching = false;
  std::thread keep_listening([&] {
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in search{};
    search.sin_family = AF_INET;
    search.sin_port = htons(9889);
    search.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint8_t stray[16] = {};  // serial number 0: nobody's answer
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      all_updated_while_searching = std::all_of(modules.begin(), modules.end(),
                                                [](const auto& m) { return m->Config().build == 1001; });
      if (all_updated_while_searching) break;
      sendto(sender, stray, sizeof stray, 0, reinterpret_cast<const sockaddr*>(&search), sizeof search);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    close(sender);
  });
  const auto r = Run({"-G", "-U", "-d", "all", "-t", "TCP"});
  done = true;
  keep_listening.join();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(all_updated_while_searching) << "the modules waited for the search to end";
  for (uint32_t serial : kSerials)
    EXPECT_EQ(TableRow(r.out, serial), (std::vector<std::string>{Hex(serial), "HS-CTL4", "1000", "1001", "updated"}))
        << r.out;
}

// A module whose run is long and says nothing on one of its streams holds
// up no other: each module's run is read as it writes, and a finished one
// is taken (and its time counted) at once.
TEST_F(ModuleBatchTest, ASilentRunHoldsUpNoOther) {
  sim::Faults slow;
  slow.slow_reply_ms = 100;  // its run takes seconds, with nothing on its error stream
  AddBench({{kSerials[0], slow}});
  const auto r = Run({"-G", "-U", "-d", "1A000001,1A000002", "-t", "TCP", "-j", "2"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const double slow_run = Seconds(r.out, kSerials[0]), quick_run = Seconds(r.out, kSerials[1]);
  EXPECT_GT(slow_run - quick_run, 2.0) << "the quick module was taken only when the slow one ended\n" << r.out;
}

}  // namespace
