// The TCP/IP discovery responder; runs inside a namespace of its own (the
// test is started through tools/run-in-netns.sh).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "SimTransports.h"

namespace {

TEST(SimDiscovery, AnswersTheMulticastRequest) {
  ASSERT_STREQ(getenv("HELMSPIRE_IN_NETNS"), "1") << "must run inside its own network namespace";
  sim::ModuleConfig config;
  config.serial = 0x40F5849A;
  config.address = 6;
  config.model = 0x0C;
  auto module = std::make_shared<sim::Module>(config);
  sim::TcpTransport transport(module, "0.0.0.0", 0);
  ASSERT_TRUE(transport.Start());
  ASSERT_TRUE(transport.StartDiscoveryResponder());

  const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in reply_address{};
  reply_address.sin_family = AF_INET;
  reply_address.sin_port = htons(9889);
  // Bound to the reply port before the request goes out, so the answer cannot arrive before anyone
  // listens.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&reply_address), sizeof reply_address), 0);
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  in_addr interface{};
  inet_pton(AF_INET, "192.0.2.1", &interface);
  // The request leaves through the namespace's test interface and loops back to this host, where
  // the responder in this process has joined the group.
  setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
  const unsigned char loop = 1;
  setsockopt(sender, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(9888);
  inet_pton(AF_INET, "232.2.2.2", &group.sin_addr);
  // Sixteen bytes with first byte 1, the only request the responder answers.
  uint8_t request[16] = {1};
  ASSERT_EQ(sendto(sender, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group), sizeof group), 16);

  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  uint8_t reply[32];
  ASSERT_EQ(recv(listener, reply, sizeof reply, 0), 16);
  EXPECT_EQ(reply[1], 6);
  // Port and serial are read back least significant byte first, as the responder writes them.
  EXPECT_EQ(reply[2] | reply[3] << 8, transport.port());
  EXPECT_EQ(static_cast<uint32_t>(reply[4] | reply[5] << 8 | reply[6] << 16 | reply[7] << 24), 0x40F5849Au);
  EXPECT_EQ(reply[12], 0x0C);
  close(sender);
  close(listener);
}

}  // namespace
