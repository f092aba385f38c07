#pragma once

// A simulated module on TCP (loopback), the device link to it, and a
// network server on that link; raw ZeroMQ clients and client links to the
// server. Runs inside the test's own network namespace.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimTransports.h"
#include "aLink.h"
#include "aServer.h"
#include "aTime.h"

namespace servertest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kModuleAddress = 2;
constexpr uint8_t kModel = 0x0C;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kGet = 0x40;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A get of a system option, and the value's first byte in the answer.
inline Bytes SystemGet(uint8_t option) { return {kModuleAddress, 3, kSystem, static_cast<uint8_t>(kGet | option), 0}; }

// A client speaking to the server's frontend directly, frame by frame.
class RawClient {
 public:
  explicit RawClient(uint16_t port, const std::string& host = "127.0.0.1") : socket_(zsock_new(ZMQ_DEALER)) {
    EXPECT_EQ(zsock_connect(socket_, "tcp://%s:%d", host.c_str(), port), 0);
  }
  ~RawClient() { zsock_destroy(&socket_); }
  void Send(const Bytes& bytes) {
    zframe_t* frame = zframe_new(bytes.data(), bytes.size());
    EXPECT_EQ(zframe_send(&frame, socket_, 0), 0);
  }
  std::optional<Bytes> Receive(int ms) {
    zpoller_t* poller = zpoller_new(socket_, nullptr);
    const bool ready = zpoller_wait(poller, ms) == socket_;
    zpoller_destroy(&poller);
    if (!ready) return std::nullopt;
    zframe_t* frame = zframe_recv(socket_);
    Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    zframe_destroy(&frame);
    return bytes;
  }
  zsock_t* socket() { return socket_; }

 private:
  zsock_t* socket_;
};

// A CZMQ certificate pair: NAME (public) and NAME_secret (both keys).
inline std::string MakeCertificate(const std::filesystem::path& path) {
  zcert_t* cert = zcert_new();
  EXPECT_EQ(zcert_save(cert, path.c_str()), 0);
  zcert_destroy(&cert);
  return path.string();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(getenv("HELMSPIRE_IN_NETNS"), "1") << "must run inside its own network namespace";
  }
  void TearDown() override {
    if (server_) aServer_Destroy(&server_);
    if (device_) aLink_Destroy(&device_);
    if (tcp_) tcp_->Stop();
  }

  sim::ModuleConfig Config() {
    sim::ModuleConfig config;
    config.serial = kSerial;
    config.address = kModuleAddress;
    config.model = kModel;
    return config;
  }
  // The module and the device link to it.
  void StartModule(sim::ModuleConfig config) {
    module_ = std::make_shared<sim::Module>(config);
    tcp_ = std::make_unique<sim::TcpTransport>(module_, "127.0.0.1", 0);
    ASSERT_TRUE(tcp_->Start());
    device_ = aLink_CreateTCPIP(config.serial, kLoopback, tcp_->port());
    ASSERT_NE(device_, 0u);
    // The link's routing request is on its way: counts of what the module
    // receives start after it.
    for (int i = 0; i < 200 && module_->GetCounters().force_route != 1; ++i) aTime_MSSleep(10);
  }
  void StartServer(bool localOnly = true, uint32_t networkInterface = 0) {
    server_ = aServer_Create(static_cast<int>(device_), networkInterface, localOnly);
    ASSERT_NE(server_, nullptr);
    if (!localOnly) {
      ASSERT_EQ(aServer_SetPlainText(server_, true), aErrNone);
    }
    ASSERT_EQ(aServer_Start(server_), aErrNone);
    ASSERT_EQ(aServer_GetPort(server_, &port_), aErrNone);
    aServer_SetModuleAddress(server_, kModuleAddress);
  }
  void Serve(sim::ModuleConfig config) {
    StartModule(config);
    StartServer();
    aServer_SetModel(server_, config.model);
  }
  uint64_t ModulePackets() { return module_->GetCounters().packets; }

  std::shared_ptr<sim::Module> module_;
  std::unique_ptr<sim::TcpTransport> tcp_;
  aLinkRef device_ = 0;
  aServer* server_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace servertest
