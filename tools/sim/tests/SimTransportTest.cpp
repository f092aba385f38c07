// The simulated module over its real transports, driven by raw bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "SimTransports.h"
#include "cobs.h"
#include "crc8.h"

namespace {

using sim::Bytes;

// Opens a blocking TCP connection to loopback on the given port. It returns the socket, or -1
// after closing it when the connection is refused, which is how the tests detect that the module
// is away.
int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Up to `wanted` bytes, or fewer when none arrive for `quiet_ms`.
Bytes Receive(int fd, size_t wanted, int quiet_ms = 1000) {
  Bytes got;
  // Each read asks only for the bytes still missing, so data beyond `wanted` stays queued for the
  // next call. A short result means the quiet time passed or the peer closed, since read returns 0
  // at end of stream.
  while (got.size() < wanted) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, quiet_ms) != 1) break;
    uint8_t buffer[256];
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, wanted - got.size()));
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

// Because ASSERT here only returns from Send, a short write fails the test but the caller's next
// steps still run.
void Send(int fd, const Bytes& bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

// The one-second heartbeat is why the heartbeat read in the first test waits up to 3000 ms.
std::shared_ptr<sim::Module> MakeModule() {
  sim::ModuleConfig config;
  config.address = 4;
  config.model = 0x0C;
  config.heartbeat_seconds = 1;
  return std::make_shared<sim::Module>(config);
}

TEST(SimTcp, ExchangesAndDropsTheLinkWhenTheLoaderStarts) {
  signal(SIGPIPE, SIG_IGN);  // writes to a reset connection must fail, not kill
  auto module = MakeModule();
  // Port 0 lets the transport choose a free port, which port() reports.
  sim::TcpTransport transport(module, "127.0.0.1", 0);
  ASSERT_TRUE(transport.Start());
  int fd = Connect(transport.port());
  ASSERT_GE(fd, 0);
  // This one write carries more than one request, and the answers are expected as one eight-byte
  // stream in order.
  Send(fd, {0xAD, 0x00, 0x04, 0x03, 0x03, 0x48, 0x20});
  EXPECT_EQ(Receive(fd, 8), (Bytes{0x04, 0x00, 0x04, 0x04, 0x03, 0x08, 0x00, 0x0C}));
  // The heartbeat comes within its interval; the answer is counted.
  EXPECT_EQ(Receive(fd, 4, 3000), (Bytes{0x04, 0x02, 0x00, 0x00}));
  // This reply to the heartbeat is the one that heartbeats_answered must count below.
  Send(fd, {0x04, 0x02, 0x00, 0x02});
  // This request is echoed unchanged; going by the test name, it starts the loader, so the link
  // drops right after its answer.
  Send(fd, {0x04, 0x02, 95, 2});
  EXPECT_EQ(Receive(fd, 4), (Bytes{0x04, 0x02, 95, 2}));
  EXPECT_EQ(Receive(fd, 1), Bytes{});  // closed after the answer
  close(fd);
  EXPECT_EQ(module->GetCounters().heartbeats_answered, 1u);
  // The module is away for a moment, then back: the loader announces itself.
  EXPECT_LT(Connect(transport.port()), 0);
  // Retries every 20 ms, up to 100 times or about two seconds, until the transport accepts again.
  for (int i = 0; i < 100 && (fd = Connect(transport.port())) < 0; ++i) usleep(20000);
  ASSERT_GE(fd, 0);
  // These bytes arrive unasked right after connecting, before any request is sent.
  EXPECT_EQ(Receive(fd, 4), (Bytes{0x04, 0x02, 95, 2}));
  Send(fd, {0xAD, 0x00});
  EXPECT_EQ(Receive(fd, 2), (Bytes{0x04, 0x00}));
  close(fd);
}

TEST(SimTcp, RefusesConnectionsWhenHeldElsewhere) {
  auto module = MakeModule();
  sim::Faults faults;
  faults.refuse_connections = true;
  module->SetFaults(faults);
  sim::TcpTransport transport(module, "127.0.0.1", 0);
  ASSERT_TRUE(transport.Start());
  const int fd = Connect(transport.port());
  Send(fd, {0xAD, 0x00});
  // No answer is expected within Receive's one-second quiet time; the test does not require
  // connect itself to fail.
  EXPECT_EQ(Receive(fd, 2), Bytes{});
  close(fd);
}

// Appends a CRC-8 of the packet, COBS-encodes the result so it holds no zero byte, and ends it
// with a zero delimiter. The buffer starts at frame size plus 2 and is then shrunk to the length
// cobs_encode reports.
Bytes Frame(const Bytes& packet) {
  Bytes frame = packet;
  frame.push_back(crc8_create(frame.data(), frame.size()));
  Bytes encoded(frame.size() + 2);
  encoded.resize(cobs_encode(frame.data(), frame.size(), encoded.data()));
  encoded.push_back(0);
  return encoded;
}

TEST(SimSerial, AnswersCobsFrames) {
  auto module = MakeModule();
  sim::SerialTransport transport(module);
  ASSERT_TRUE(transport.Start());
  const int fd = open(transport.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios raw;
  tcgetattr(fd, &raw);
  // Raw mode turns off echo and line editing, so frames pass byte for byte and the request is not
  // echoed back into Receive.
  cfmakeraw(&raw);
  tcsetattr(fd, TCSANOW, &raw);
  Bytes request = Frame({0xAD, 0x00});
  Bytes bad = Frame({0x04, 0x02, 23, 9});
  bad[bad.size() - 2] ^= 0xFF;  // wrong CRC: ignored
  // Three frames go out in one write, and only the first and the third may be answered, in that
  // order.
  request.insert(request.end(), bad.begin(), bad.end());
  const Bytes echo = Frame({0x04, 0x02, 23, 7});
  request.insert(request.end(), echo.begin(), echo.end());
  Send(fd, request);
  Bytes expected = Frame({0x04, 0x00});
  const Bytes echoed = Frame({0x04, 0x02, 23, 7});
  expected.insert(expected.end(), echoed.begin(), echoed.end());
  // The expected answers are framed the same way, so this also checks the module's CRC and COBS
  // encoding.
  EXPECT_EQ(Receive(fd, expected.size()), expected);
  close(fd);
}

}  // namespace
