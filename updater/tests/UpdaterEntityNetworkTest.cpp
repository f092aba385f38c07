// One real job over the network: a whole firmware transfer through the
// update entity (UEI bytes, pooled packets) to a module that this process
// reaches only as a client of a link server on another host, played by a
// second network namespace joined to the test's by a veth pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <czmq.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "BirdWriter.h"
#include "Module.h"
#include "PeerHost.h"
#include "RecordingDisplay.h"
#include "TempDir.h"
#include "SystemClass.h"
#include "UpdaterTransfer.h"
#include "aStreamClient.h"
#include "aTime.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kFirmwareAddress = 0x00010000;

// helmspire-sim in the peer namespace, serving its module on 192.0.2.2.
class RemoteHost : public testsupport::PeerHost {
 public:
  RemoteHost(const std::string& config, const std::string& dump_prefix)
      : PeerHost(PEER_NETNS_SCRIPT, HELMSPIRE_SIM, config, dump_prefix, 2) {}
};

TEST(UpdaterEntityNetwork, FirmwareThroughALinkServerOnAnotherHost) {
  ASSERT_STREQ(getenv("HELMSPIRE_IN_NETNS"), "1") << "must run inside its own network namespace";
  testsupport::TempDir temp;
  const std::string config = (temp.path() / "remote.conf").string();
  std::ofstream(config) << "[module]\ntransport = tcp\nserial = 40F5849A\nmodel = 12\naddress = 6\n"
                           "uei_bytes = true\nfeatures = 0x80000000\nloader = true\nlink_server = 192.0.2.2\n"
                           "link_server_plain = true\n";
  const std::string prefix = (temp.path() / "module-").string();
  RemoteHost remote(config, prefix);
  ASSERT_NE(remote.output().find("40F5849A served 192.0.2.2:"), std::string::npos) << remote.output();

  const std::vector<uint8_t> firmware = BirdWriter::Pattern({0x13, 0x57, 0x9B, 0xDF, 0x02}, 20000);
  BirdWriter writer;
  writer.AddFirmware(kFirmwareAddress, firmware).AddInfo("1001", "2.12.5", kSerial, "HS-CTL4");
  const std::string path = (temp.path() / "firmware.bird").string();
  ASSERT_TRUE(writer.WriteFile(path));
  BirdFile file(path);

  // Found by beacon on this host's interface, reached as a client.
  Tolvenar::Helmspire::Module module(6, true, 0);
  Tolvenar::Helmspire::aNetConfig network;
  network.fallback = 0;
  inet_pton(AF_INET, "192.0.2.1", &network.networkInterface);
  module.setConfig(network);
  ASSERT_EQ(module.discoverAndConnect(NETWORK, kSerial), aErrNone);
  linkSpec spec{};
  module.getLinkSpecifier(&spec);
  EXPECT_EQ(spec.type, static_cast<uint32_t>(NETWORK_TCPIP));
  char host[16];
  inet_ntop(AF_INET, &spec.address, host, sizeof host);
  EXPECT_STREQ(host, "192.0.2.2");

  testsupport::RecordingDisplay display;
  EXPECT_EQ(_transfer_firmware(display, module, file, false, true, kSerial), aErrNone);
  module.disconnect();
  remote.Stop();
  EXPECT_EQ(testsupport::FlashInDump(prefix + "40F5849A.dump", kFirmwareAddress), firmware)
      << "the flash is not the firmware";
}

// A module shared with other hosts under CURVE keys: a client holding an
// allowed key drives it, one without keys gets nothing from it.
TEST(UpdaterEntityNetwork, AKeyedServerOnAnotherHostAdmitsOnlyItsClients) {
  ASSERT_STREQ(getenv("HELMSPIRE_IN_NETNS"), "1") << "must run inside its own network namespace";
  testsupport::TempDir temp;
  const std::string keys = (temp.path() / "server").string();
  std::filesystem::create_directories(keys + ".allowed");
  for (const std::string& name : {keys, (temp.path() / "bench-pc").string()}) {
    zcert_t* cert = zcert_new();
    ASSERT_EQ(zcert_save(cert, name.c_str()), 0);
    zcert_destroy(&cert);
  }
  std::filesystem::copy_file(temp.path() / "bench-pc", keys + ".allowed/bench-pc");
  const std::string config = (temp.path() / "remote.conf").string();
  std::ofstream(config) << "[module]\ntransport = tcp\nserial = 40F5849A\nmodel = 12\naddress = 6\n"
                           "link_server = 192.0.2.2\nlink_server_keys = " << keys << "\n";
  RemoteHost remote(config, (temp.path() / "module-").string());
  ASSERT_NE(remote.output().find("40F5849A served 192.0.2.2:"), std::string::npos) << remote.output();

  const struct {
    const char* name;
    bool with_keys;
  } cases[] = {{"no keys", false}, {"an allowed key", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_keys) {
      ASSERT_EQ(aStream_SetClientCurve(keys.c_str(), (temp.path() / "bench-pc").c_str()), aErrNone);
    }
    Tolvenar::Helmspire::Module module(6, true, 0);
    Tolvenar::Helmspire::aNetConfig network;
    network.fallback = 0;
    inet_pton(AF_INET, "192.0.2.1", &network.networkInterface);
    module.setConfig(network);
    uint32_t serial = 0;
    Tolvenar::Helmspire::SystemClass system;
    system.init(&module, 0);
    const bool driven = module.discoverAndConnect(NETWORK, kSerial) == aErrNone &&
                        system.getSerialNumber(&serial) == aErrNone && serial == kSerial;
    EXPECT_EQ(driven, c.with_keys);
    module.disconnect();
  }
  aStream_SetClientCurve(nullptr, nullptr);
}

}  // namespace
