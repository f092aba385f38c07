// -t NETWORK: a central station lists and updates modules that another host
// shares through link servers with keys. The other host is a second network
// namespace (192.0.2.2) running helmspire-sim; this test's namespace
// (192.0.2.1) runs the tool and the update server.
#include <arpa/inet.h>
#include <czmq.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "PeerHost.h"
#include "aDiscovery.h"
#include "zBeaconInterface.h"
#include "UpdateFixture.h"

namespace {

using tooltest::BirdSpec;
using tooltest::Bytes;

constexpr uint32_t kSerials[] = {0x2B000002, 0x2B000004, 0x2B000006};
constexpr uint32_t kFirmwareAddress = 0x00010000;
constexpr size_t kFirmwareSize = 5000;

BirdSpec BuildFor(uint32_t serial, const std::string& build) {
  BirdSpec spec;
  spec.serial = serial;
  spec.build = build;
  spec.version = build == "1001" ? "2.12.5" : "2.12.4";
  spec.firmware = BirdWriter::Pattern({static_cast<uint8_t>(serial), 0x3C, static_cast<uint8_t>(build.back())},
                                      kFirmwareSize);
  return spec;
}

// The serial number's row of the closing table, split in words.
std::vector<std::string> TableRow(const std::string& out, uint32_t serial) {
  char prefix[10];
  snprintf(prefix, sizeof prefix, "%08X ", serial);
  for (const std::string& line : tooltest::Lines(out)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
  }
  return {};
}

class NetworkStationTest : public tooltest::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    keys_ = (temp_.path() / "server").string();
    station_key_ = (temp_.path() / "station").string();
    stranger_key_ = (temp_.path() / "stranger").string();
    std::filesystem::create_directories(keys_ + ".allowed");
    for (const std::string& name : {keys_, station_key_, stranger_key_}) {
      zcert_t* cert = zcert_new();
      ASSERT_EQ(zcert_save(cert, name.c_str()), 0);
      zcert_destroy(&cert);
    }
    std::filesystem::copy_file(station_key_, keys_ + ".allowed/station");
    for (uint32_t serial : kSerials) PublishBuilds(serial, {{BuildFor(serial, "1000"), "2.12.4"}, {BuildFor(serial, "1001"), "2.12.5"}});
  }

  // The other host's modules, each served with the server's keys; the one
  // at `current` already runs build 1001.
  void StartRemoteHost(uint32_t current = 0) {
    std::ostringstream config;
    uint8_t address = 4;
    for (uint32_t serial : kSerials) {
      config << "[module]\ntransport = tcp\nserial = " << Hex(serial) << "\nmodel = 12\naddress = " << int(address)
             << "\nbuild = " << (serial == current ? 1001 : 1000) << "\nnext_build = 1001\n"
             << "uei_bytes = true\nfeatures = 0x80000000\nlink_server = 192.0.2.2\nlink_server_keys = " << keys_ << "\n";
      address += 2;
    }
    const std::string path = (temp_.path() / "remote.conf").string();
    std::ofstream(path) << config.str();
    remote_ = std::make_unique<testsupport::PeerHost>(PEER_NETNS_SCRIPT, HELMSPIRE_SIM, path, DumpPrefix(),
                                                      2 * static_cast<int>(std::size(kSerials)));
    for (uint32_t serial : kSerials)
      ASSERT_NE(remote_->output().find(Hex(serial) + " served 192.0.2.2:"), std::string::npos) << remote_->output();
  }

  // What each remote module's flash holds at the firmware's address, once
  // the other host has stopped.
  Bytes RemoteFlash(uint32_t serial) {
    remote_->Stop();
    return testsupport::FlashInDump(DumpPrefix() + Hex(serial) + ".dump", kFirmwareAddress);
  }

  std::vector<std::string> WithKeys(std::vector<std::string> words, const std::string& own_key) const {
    words.insert(words.end(), {"--server-cert", keys_, "--client-cert", own_key});
    return words;
  }

  std::string DumpPrefix() const { return (temp_.path() / "module-").string(); }

  testsupport::TempDir temp_;
  std::string keys_, station_key_, stranger_key_;
  std::unique_ptr<testsupport::PeerHost> remote_;
};

TEST_F(NetworkStationTest, AllModulesSharedByAnotherHostAreUpdated) {
  StartRemoteHost(kSerials[1]);
  const auto r = Run(WithKeys({"-G", "-U", "-d", "all", "-t", "NETWORK"}, station_key_));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (uint32_t serial : kSerials) {
    SCOPED_TRACE(Hex(serial));
    const bool current = serial == kSerials[1];
    const std::vector<std::string> row = TableRow(r.out, serial);
    ASSERT_EQ(row.size(), 6u) << r.out;
    EXPECT_EQ(row[1], "HS-CTL4");
    EXPECT_EQ(row[2], current ? "1001" : "1000");
    EXPECT_EQ(row[3], "1001");
    EXPECT_EQ(row[5], current ? "skipped" : "updated") << r.out;
    EXPECT_FALSE(ReadStoreFile(serial, "1001.bird").empty());
  }
  EXPECT_EQ(RemoteFlash(kSerials[0]), BuildFor(kSerials[0], "1001").firmware) << "the flash is not the firmware";
  EXPECT_TRUE(RemoteFlash(kSerials[1]).empty()) << "a module on its build was written";
  EXPECT_EQ(RemoteFlash(kSerials[2]), BuildFor(kSerials[2], "1001").firmware) << "the flash is not the firmware";
}

// The listing names each shared module at its server's address; a module
// reached directly on this host is no shared one and is not listed.
TEST_F(NetworkStationTest, ListsWhatLinkServersShare) {
  sim::ModuleConfig direct;
  direct.serial = 0x2B0000F0;
  direct.address = 2;
  AddModule(direct);
  StartRemoteHost();
  const auto table = Run(WithKeys({"-D", "-t", "NETWORK"}, station_key_));
  ASSERT_EQ(table.exit_code, 0) << table.out << table.err;
  EXPECT_NE(table.out.find("Discovered Devices: (NETWORK)"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find(Hex(direct.serial)), std::string::npos) << table.out;
  for (uint32_t serial : kSerials) {
    const size_t row = table.out.find("    " + Hex(serial) + "  ");
    ASSERT_NE(row, std::string::npos) << table.out;
    const std::string line = table.out.substr(row, table.out.find('\n', row) - row);
    EXPECT_NE(line.find("HS-CTL4"), std::string::npos) << line;
    EXPECT_NE(line.find("(      1000)"), std::string::npos) << line;
    EXPECT_NE(line.find("[192.0.2.2]"), std::string::npos) << line;
  }

  // A station the servers do not admit still sees every module announced,
  // and is told why none answers.
  const auto stranger = Run(WithKeys({"-D", "-t", "NETWORK"}, stranger_key_));
  EXPECT_EQ(stranger.exit_code, 0) << stranger.err;
  for (uint32_t serial : kSerials) {
    const size_t row = stranger.out.find("    " + Hex(serial) + "  [Error (");
    ASSERT_NE(row, std::string::npos) << stranger.out;
    EXPECT_NE(stranger.out.find("no answer through the link server at 192.0.2.2:", row), std::string::npos)
        << stranger.out;
  }

  const auto listed = Run(WithKeys({"-D", "-t", "NETWORK", "--json"}, station_key_));
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const nlohmann::json document = nlohmann::json::parse(listed.out);
  EXPECT_EQ(document["transport"], "NETWORK");
  std::vector<std::string> serials;
  for (const auto& device : document["devices"]) {
    serials.push_back(device["serial_number"]);
    EXPECT_EQ(device["ip_address"], "192.0.2.2") << device.dump();
    EXPECT_EQ(device["build"], 1000) << device.dump();
    EXPECT_EQ(device["model"], "HS-CTL4") << device.dump();
    EXPECT_TRUE(device["error"].is_null()) << device.dump();
  }
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{Hex(kSerials[0]), Hex(kSerials[1]), Hex(kSerials[2])}));
}

// One module by its serial number: a station whose key the server does not
// admit is told why and writes nothing; the admitted station updates it.
TEST_F(NetworkStationTest, OnlyAnAdmittedStationUpdatesAModule) {
  StartRemoteHost();
  const std::string serial = Hex(kSerials[2]);
  const auto refused = Run(WithKeys({"-G", "-U", "-d", serial, "-t", "NETWORK"}, stranger_key_));
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("Module [" + serial + "] did not answer through the link server at 192.0.2.2:"),
            std::string::npos)
      << refused.out << refused.err;
  const auto plain = Run({"-U", "-d", serial, "-t", "NETWORK"});
  EXPECT_EQ(plain.exit_code, 1) << plain.out << plain.err;

  const auto admitted = Run(WithKeys({"-U", "-d", serial, "-t", "NETWORK"}, station_key_));
  EXPECT_EQ(admitted.exit_code, 0) << admitted.out << admitted.err;
  EXPECT_NE(admitted.out.find("Update time:"), std::string::npos) << admitted.out;
  EXPECT_EQ(RemoteFlash(kSerials[2]), BuildFor(kSerials[2], "1001").firmware) << "the flash is not the firmware";
}

TEST_F(NetworkStationTest, KeysAndTransportMustGoTogether) {
  const struct {
    std::vector<std::string> words;
    const char* says;
  } cases[] = {
      {{"-U", "-d", "2B000002", "--server-cert", "s", "--client-cert", "c"}, "go with -t NETWORK only"},
      {{"-U", "-d", "2B000002", "-t", "NETWORK", "--server-cert", "s"}, "go together"},
      {{"-U", "-d", "2B000002", "-t", "NETWORK", "-r", "2B0000F0"}, "-r and -t NETWORK do not go together"},
      {{"-D", "-t", "NETWORK", "--server-cert", "/nonexistent", "--client-cert", "/nonexistent"},
       "The keys for link servers cannot be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const auto r = Run(c.words);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// Announcements are somebody else's word: one that names no served module
// (no serial number, no port, a direct link's type, an unknown type) is not
// listed; a complete one for a server that is not there is listed with its
// error, and costs the listing one reply time.
TEST_F(NetworkStationTest, AnnouncementsThatNameNoServedModuleAreIgnored) {
  const auto spec = [](uint32_t serial, uint32_t port, uint32_t type) {
    linkSpec s{};
    s.serial_num = serial;
    s.port = port;
    s.type = type;
    inet_pton(AF_INET, "192.0.2.1", &s.address);
    return s;
  };
  const linkSpec announcements[] = {
      spec(0, 7000, NETWORK_TCPIP), spec(0x2C000001, 0, NETWORK_TCPIP), spec(0x2C000002, 7000, TCPIP),
      spec(0x2C000003, 7000, 99),   spec(0x2C0000AA, 1, NETWORK_TCPIP),  // nothing listens on port 1
  };
  ASSERT_TRUE(zBeaconInterface_setAndLock("192.0.2.1"));
  std::vector<zactor_t*> beacons;
  for (const linkSpec& announcement : announcements) {
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
    char* host = zstr_recv(beacon);
    zstr_free(&host);
    zsock_send(beacon, "sbi", "PUBLISH", &announcement, sizeof announcement, 100);
    beacons.push_back(beacon);
  }
  zBeaconInterface_unlock();
  const auto r = Run({"-D", "-t", "NETWORK", "--json"});
  for (zactor_t*& beacon : beacons) zactor_destroy(&beacon);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json document = nlohmann::json::parse(r.out);
  ASSERT_EQ(document["devices"].size(), 1u) << r.out;
  EXPECT_EQ(document["devices"][0]["serial_number"], "2C0000AA");
  EXPECT_FALSE(document["devices"][0]["error"].is_null());
}

}  // namespace
