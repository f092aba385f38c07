// updater -D and -U against simulated modules on emulated USB devices; runs
// under umockdev inside its own network namespace.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "FakeUsb.h"
#include "ToolFixture.h"
#include "aError.h"

namespace {

using tooltest::BirdSpec;
using tooltest::Bytes;
using tooltest::Lines;
using tooltest::MakeBird;
using tooltest::ToolTest;

class UsbToolTest : public ToolTest {
 protected:
  void TearDown() override {
    usb_.clear();
    ToolTest::TearDown();
  }

  std::shared_ptr<sim::Module> AddUsbModule(const sim::ModuleConfig& config, sim::Faults faults = {}) {
    auto module = std::make_shared<sim::Module>(config);
    module->SetFaults(faults);
    usb_.push_back(std::make_unique<sim::UsbTransport>(module, bus_, HELMSPIRE_VENDOR_ID));
    usb_.back()->Start();
    return module;
  }

  // In the store, which a test that runs as another user hands over to it.
  std::string WriteGivenBird(const BirdSpec& spec) {
    const std::string path = (store_.path() / "given.bird").string();
    const Bytes bytes = MakeBird(spec);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  fakeusb::FakeUsbBus bus_;
  std::vector<std::unique_ptr<sim::UsbTransport>> usb_;
};

sim::ModuleConfig Config(uint32_t serial, uint8_t address, uint8_t model, const std::string& name) {
  sim::ModuleConfig config;
  config.serial = serial;
  config.address = address;
  config.model = model;
  config.name = name;
  return config;
}

TEST_F(UsbToolTest, DiscoverListsUsbModules) {
  AddUsbModule(Config(0x40F5849A, 6, 0x0C, "Bench hub"));
  sim::Faults held;
  held.refuse_connections = true;
  AddUsbModule(Config(0x11223344, 4, 0x02, "Held"), held);

  const auto r = Run({"-D", "-t", "USB"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "Searching for Helmspire devices");
  EXPECT_EQ(lines[1], "Discovered Devices: (USB)");
  EXPECT_EQ(lines[2], "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  std::vector<std::string> rows(lines.begin() + 3, lines.end());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "    11223344  [Error (" + std::to_string(aErrConnection) +
                          "): Is someone else connected to this device?]",
                      "    40F5849A  06       00      HS-CTL4        2.12.4 (      1000)         Bench hub",
                  }))
      << r.out;
}

// Every module on the bus, each through its own re-enumeration into its
// loader and back; one at a time (two at once failed to connect once, under
// the sanitizers and a loaded machine, for a reason not yet found).
TEST_F(UsbToolTest, AllModulesOnTheBusInOneRun) {
  std::vector<std::shared_ptr<sim::Module>> modules;
  for (uint32_t serial : {0x1C000001u, 0x1C000002u}) {
    sim::ModuleConfig config = Config(serial, static_cast<uint8_t>(serial & 0xFF) * 2, 0x0C, "");
    config.build = 1000;
    config.next_build = 1001;
    modules.push_back(AddUsbModule(config));
    BirdSpec spec;
    spec.serial = serial;
    spec.build = "1001";
    spec.firmware = BirdWriter::Pattern({0x77, static_cast<uint8_t>(serial)}, 700);
    PublishBuilds(serial, {{spec, "2.12.5"}});
  }
  const auto r = Run({"-G", "-U", "-d", "all", "-j", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (size_t i = 0; i < modules.size(); ++i) {
    EXPECT_EQ(modules[i]->ReadFlash(0x00010000, 700),
              BirdWriter::Pattern({0x77, static_cast<uint8_t>(0x1C000001 + i)}, 700));
    EXPECT_NE(r.out.find(Hex(static_cast<uint32_t>(0x1C000001 + i)) + ": Updating firmware with build: 1001\n"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(UsbToolTest, UpdateFollowsTheModuleThroughItsReenumeration) {
  auto module = AddUsbModule(Config(0x40F5849A, 6, 0x0C, "Bench hub"));
  BirdSpec spec;
  spec.serial = 0x40F5849A;
  const std::string path = WriteGivenBird(spec);

  const auto r = Run({"-U", "-d", "40F5849A", "-f", path});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(module->ReadFlash(spec.address, spec.firmware.size()), spec.firmware);
  EXPECT_EQ(module->Config().build, 1001u);  // rebooted into the new firmware
}

// A user without root, as on a desktop: nodes are root's unless a udev rule
// tags them for the user at the seat.
constexpr uid_t kSeatUser = 65534;
const char* kUsbPermissionHint =
    "Permission denied opening a Helmspire module on USB: install the udev rules that come with updater "
    "(70-helmspire-updater.rules) and reconnect the module\n";

TEST_F(UsbToolTest, UserWithoutTheRulesIsToldTheFix) {
  bus_.EnforceNodeAccess(fakeusb::UdevRules::Parse(""), kSeatUser);
  AddUsbModule(Config(0x40F5849A, 6, 0x0C, "Bench hub"));
  const std::string path = (store_.path() / "given.bird").string();
  BirdWriter().AddFirmware(0x10000, Bytes(64, 1)).WriteFile(path);

  auto r = RunAsUser(kSeatUser, {"-D", "-t", "USB"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "    No devices found.") << r.out;
  EXPECT_EQ(r.err, kUsbPermissionHint);

  r = RunAsUser(kSeatUser, {"-U", "-d", "40F5849A", "-f", path});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, std::string("Failed to connect to module [40F5849A]\n") + kUsbPermissionHint);
}

// The rules file as the build makes it, applied by the emulated udev: the
// same user lists the module and updates it, across its re-enumeration.
TEST_F(UsbToolTest, UdevRulesLetTheUserAtTheSeatUpdate) {
  bus_.EnforceNodeAccess(fakeusb::UdevRules::Load(UDEV_RULES_FILE), kSeatUser);
  auto module = AddUsbModule(Config(0x40F5849A, 6, 0x0C, "Bench hub"));
  BirdSpec spec;
  spec.serial = 0x40F5849A;
  const std::string path = WriteGivenBird(spec);

  auto r = RunAsUser(kSeatUser, {"-D", "-t", "USB"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out).back(), "    40F5849A  06       00      HS-CTL4        2.12.4 (      1000)         Bench hub");

  r = RunAsUser(kSeatUser, {"-U", "-d", "40F5849A", "-f", path});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(module->ReadFlash(spec.address, spec.firmware.size()), spec.firmware);
}

}  // namespace
