// The update-server client over https against our own server with a
// certificate made for the test, and the bound on connecting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "HTTPRequest.h"
#include "ProcessRunner.h"
#include "TempDir.h"
#include "UpdateServer.h"
#include "UpdateServerRequest.h"

namespace {

namespace fs = std::filesystem;

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
class HttpsRequestTest : public ::testing::Test {
 protected:
  // Makes a throwaway key and a certificate valid for one day whose name and subjectAltName are
  // the loopback address, so a client that checks the host against the certificate can match it.
  // The tool is given 60 seconds, and any failure ends the test with its error output.
  void SetUp() override {
    certificate_ = (temp_.path() / "server.pem").string();
    key_ = (temp_.path() / "server.key").string();
    const auto made = testsupport::RunProcess(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key_, "-out", certificate_},
        std::chrono::seconds(60));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Serial 40F5849A gets a "latest" record of build 1001 and firmware "fw-hs", which the trusted
    // test reads back through QueryBuild.
    fs::create_directories(temp_.path() / "devices" / "40F5849A");
    std::ofstream(temp_.path() / "devices" / "40F5849A" / "latest") << "1001 fw-hs\n";
    server_ = std::make_unique<UpdateServer>(temp_.str(), certificate_, key_);
    // The server must start on a positive port and give an https base URL, so the tests below
    // really go over TLS.
    ASSERT_GT(server_->Start(), 0);
    ASSERT_EQ(server_->BaseURL().rfind("https://", 0), 0u);
  }
  void TearDown() override {
    server_->Stop();
    // trusted_certificates is shared by every request in the process; clearing it keeps the next
    // test from inheriting trust in this certificate.
    HTTPRequest::trusted_certificates.clear();
  }

  testsupport::TempDir temp_;
  std::string certificate_, key_;
  std::unique_ptr<UpdateServer> server_;
};

TEST_F(HttpsRequestTest, ServerWhoseCertificateIsNotTrustedIsRefused) {
  // With no trust set, verification fails during the handshake, so no HTTP request ever reaches
  // the server.
  EXPECT_FALSE(UpdateServerRequest::ping(server_->BaseURL().c_str()));
  EXPECT_TRUE(server_->Requests().empty());  // nothing was asked over the unverified line
}

TEST_F(HttpsRequestTest, ServerWithATrustedCertificateAnswers) {
  // Trusting exactly the generated certificate file is enough for the same server to pass
  // verification.
  HTTPRequest::trusted_certificates = certificate_;
  EXPECT_TRUE(UpdateServerRequest::ping(server_->BaseURL().c_str()));
  std::string build, firmware;
  EXPECT_TRUE(UpdateServerRequest::QueryBuild(0x40F5849A, build, firmware, server_->BaseURL().c_str()));
  EXPECT_EQ(build, "1001");
  EXPECT_EQ(firmware, "fw-hs");
}

// A listener whose queue of pending connections is full: the kernel drops
// further connection requests, so connecting to it times out.
class FullListener {
 public:
  FullListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Backlog 0 keeps the queue of pending connections as small as the kernel allows.
    listen(fd_, 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 3; ++i) {  // fills the queue; the later ones hang
      // Non-blocking, so each connect returns at once instead of waiting on the full queue.
      const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      clients_.push_back(client);
    }
  }
  ~FullListener() {
    // Clients are closed before the listener they are queued on.
    for (int client : clients_) close(client);
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::vector<int> clients_;
};

TEST(HttpRequestBounds, ConnectingGivesUpAfterTheConnectTimeOut) {
  FullListener full;
  const HTTPRequest::Limits saved = HTTPRequest::limits;
  // One second is short enough to measure and long enough to tell apart from an immediate refusal.
  HTTPRequest::limits.connect_timeout_seconds = 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(full.port()) + "/cgi/u";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
  const auto took = std::chrono::steady_clock::now() - start;
  // Restored before the checks so later tests run with the default limits.
  HTTPRequest::limits = saved;
  // The lower bound shows the client waited out the connect limit rather than failing at once; the
  // upper bound shows it stopped.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
