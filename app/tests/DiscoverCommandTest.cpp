// updater -D against simulated modules on TCP/IP, directly and behind a
// router module; runs inside its own network namespace.
#include <algorithm>

#include "aError.h"

#include "ToolFixture.h"

namespace {

using tooltest::Lines;
using tooltest::ToolTest;

// Sets only the listed fields; everything else keeps ModuleConfig's defaults.
sim::ModuleConfig Config(uint32_t serial, uint8_t address, uint8_t model, uint32_t version, uint32_t build,
                         const std::string& name) {
  sim::ModuleConfig config;
  config.serial = serial;
  config.address = address;
  config.model = model;
  config.version = version;
  config.build = build;
  config.name = name;
  return config;
}

// Sorting makes the row comparison independent of the order in which modules answered.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Column header shared by direct scans and scans through a router.
const char* kTcpHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

// Three modules: two answer normally and one refuses connections. The refusing one becomes an
// error row carrying the aErrConnection code, yet the run still exits 0 with nothing on stderr.
TEST_F(ToolTest, DiscoverListsTcpModules) {
  AddModule(Config(0x40F5849A, 6, 0x0C, 0x2F020C04, 1000, "Bench hub"));
  AddModule(Config(0x2181F0EE, 8, 0x02, 0x2F020903, 900, "Too old to say"));  // before 2.10.4: no name
  sim::Faults held;
  held.refuse_connections = true;
  AddModule(Config(0x11223344, 10, 0x02, 0x2F020C04, 1000, "Held"), held);

  const auto r = Run({"-D", "-t", "TCP"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = Lines(r.out);
  // Three heading lines plus one row per module.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "Searching for Helmspire devices");
  EXPECT_EQ(lines[1], "Discovered Devices: (TCPIP)");
  EXPECT_EQ(lines[2], kTcpHeader);
  // Rows come in the order the modules answered; the held module closes
  // each connection at once, which reads as a refused connection.
  const std::vector<std::string> rows(lines.begin() + 3, lines.end());
  EXPECT_EQ(Sorted(rows),
            (std::vector<std::string>{
                "    11223344  [Error (" + std::to_string(aErrConnection) +
                    "): Is someone else connected to this device?]",
                "    2181F0EE  08       00      HS-HUB4        2.9.3 (       900)        [192.0.2.1]        ",
                "    40F5849A  06       00      HS-CTL4        2.12.4 (      1000)        [192.0.2.1]        Bench hub",
            }))
      << r.out;
}

TEST_F(ToolTest, DiscoverWithoutModulesSaysSo) {
  const auto r = Run({"-D", "-t", "TCPIP"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Searching for Helmspire devices",
                                                    "Discovered Devices: (TCPIP)", "    No devices found."}));
}

TEST_F(ToolTest, DiscoverBehindRouter) {
  sim::ModuleConfig left = Config(0x2181F0EE, 4, 0x0C, 0x2F020C04, 1200, "Left");
  sim::ModuleConfig right = Config(0x3A3B3C3D, 8, 0x05, 0x2F020A03, 1100, "Right");
  // Both modules sit behind the router at address 6, which is why their Router column shows 06.
  left.router_address = right.router_address = 6;
  auto first = std::make_shared<sim::Module>(left);
  auto second = std::make_shared<sim::Module>(right);
  sim::ModuleConfig router = Config(0xD272031D, 6, 0x09, 0x2F020C04, 1000, "Router");
  // The returned hub is kept so its probe counters can be read after both runs.
  auto hub = AddRouter(router, {first, second});

  const struct {
    std::vector<std::string> words;
    const char* listed;
  } cases[] = {
      {{"-D", "-r", "D272031D", "-t", "TCP"}, "TCPIP"},
      {{"-D", "-r", "0xD272031D"}, "Unknown"},  // the transport is found out, the list says so
  };
  for (const auto& c : cases) {
    const auto r = Run(c.words);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = Lines(r.out);
    // Three heading lines plus one row for each of the two routed modules.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "Searching for Helmspire Network devices connected to D272031D");
    EXPECT_EQ(lines[1], std::string("Discovered Devices: (") + c.listed + ")");
    EXPECT_EQ(lines[2], kTcpHeader);
    EXPECT_EQ(lines[3],
              "    2181F0EE  04       06      HS-CTL4        2.12.4 (      1200)        [192.0.2.1]        ");
    EXPECT_EQ(lines[4],
              "    3A3B3C3D  08       06      HS-SW2         2.10.3 (      1100)        [192.0.2.1]        ");
  }
  // Every even address from 2 to 252 but the router's own, once per scan.
  std::vector<uint8_t> expected;
  // Even addresses 2 to 252 are 126 values; leaving out the router's 6 gives 125 probes per scan,
  // or 250 for the two runs, in ascending order each time.
  for (int address = 2; address <= 252; address += 2)
    if (address != 6) expected.push_back(static_cast<uint8_t>(address));
  std::vector<uint8_t> twice = expected;
  twice.insert(twice.end(), expected.begin(), expected.end());
  EXPECT_EQ(hub->GetCounters().i2c_probes, twice);
  EXPECT_EQ(hub->GetCounters().route_to_me, 0);  // routed back at the end
}

// An unknown router serial gives no error: the run exits 0 and prints an empty list.
TEST_F(ToolTest, DiscoverBehindUnknownRouterPrintsAnEmptyList) {
  AddModule(Config(0x40F5849A, 6, 0x0C, 0x2F020C04, 1000, "Bench hub"));
  const auto r = Run({"-D", "-r", "0BADBEEF", "-t", "TCP"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out),
            (std::vector<std::string>{"Searching for Helmspire Network devices connected to 0BADBEEF",
                                      "Discovered Devices: (TCPIP)", "    No devices found."}));
}

}  // namespace
