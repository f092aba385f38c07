// TCP/IP discovery: a 16-byte request multicast to 232.2.2.2:9888 out of
// the chosen interface (or every one but loopback); modules answer on 9889.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "aDiscovery.h"
#include "aDiscoveryTurn.h"
#include "aMulticast.h"

namespace {

constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr const char* kGroup = "232.2.2.2";
// Requests and replies are both 16 bytes. A reply is read as: byte 1 the module, bytes 2–3 the
// port, bytes 4–7 the serial number (both little-endian), and byte 12 the model.
constexpr size_t kDatagram = 16;
constexpr size_t kModelOffset = 12;
// In network byte order, so it compares directly with `s_addr` values from `getifaddrs` and
// callers.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr const char* kTurnName = "helmspire-tcp-discovery";
// Longer than one discovery's silence (2 s) times a few waiting their turn.
constexpr int kTurnWaitMs = 15000;

// Binds the reply port on the given address, where 0 is any address. The 2-second receive time-out
// is what ends the reply loop once modules fall silent. Any failing step closes the socket and
// gives -1.
int open_listener(uint32_t interface) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  const timeval timeout{2, 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = interface;
  address.sin_port = htons(kReplyPort);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_request(uint32_t interface) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kRequestPort);
  inet_pton(AF_INET, kGroup, &group.sin_addr);
  // Only the first byte is 1; the other fifteen are zero.
  uint8_t request[kDatagram] = {1};
  // The steps short-circuit, and a partial send counts as failure. The socket is closed whether or
  // not the request went out.
  const bool sent = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                    aMulticast_SetSendInterface(fd, interface) &&
                    sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group),
                           sizeof group) == static_cast<ssize_t>(sizeof request);
  close(fd);
  return sent;
}

// One request out of the interface, or out of every IPv4 interface other
// than loopback when it is 0.
bool send_requests(uint32_t interface) {
  if (interface != 0) return send_request(interface);
  ifaddrs* addresses = nullptr;
  // When the interfaces cannot be listed, a single request goes out with interface 0 instead.
  if (getifaddrs(&addresses) != 0) return send_request(0);
  bool any = false;
  for (ifaddrs* a = addresses; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    if (address == 0 || address == kLoopback) continue;
    // `send_request` is called before `||` is evaluated, so every interface still gets a request
    // after one has succeeded. The result is true if at least one request went out.
    any = send_request(address) || any;
  }
  freeifaddrs(addresses);
  return any;
}

// For example, bytes 78 56 34 12 give 0x12345678.
uint32_t little32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

uint8_t aDiscovery_EnumerateTCPIP(linkType type, aDiscoveryCallback callback, void* user,
                                  uint32_t networkInterface) {
  // Loopback is turned into 0. The listener then binds to every address and requests go out of
  // every non-loopback interface.
  const uint32_t interface = networkInterface == kLoopback ? 0 : networkInterface;
  // Answers come to one fixed port: another discovery at the same time
  // would take some of ours.
  const DiscoveryTurn turn(kTurnName, kTurnWaitMs);
  // The listener is bound before any request is sent, so replies that come back at once are not
  // lost.
  const int listener = open_listener(interface);
  uint8_t count = 0;
  if (listener >= 0 && send_requests(interface)) {
    // The loop ends on a receive error or 2 s of silence, on a failed allocation, or when the
    // callback returns false.
    for (bool go_on = true; go_on;) {
      uint8_t reply[kDatagram] = {};
      reply[kModelOffset] = 0xFF;  // a short reply reports no model
      sockaddr_in from{};
      socklen_t length = sizeof from;
      if (recvfrom(listener, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0) break;
      linkSpec* spec = aLinkSpec_Create(type);
      if (!spec) break;
      spec->type = TCPIP;
      // Both serial fields take the same value from bytes 4–7.
      spec->serial_num = spec->router_serial = little32(reply + 4);
      spec->module = spec->router = reply[1];
      spec->model = reply[kModelOffset];
      // The module's address is the datagram's source, kept in network order.
      spec->address = from.sin_addr.s_addr;
      // Little-endian bytes 2–3: for example, 0x10 0x27 give port 10000, stored in host order.
      spec->port = static_cast<uint32_t>(reply[2] | reply[3] << 8);
      bool found = false;
      // The callback sets `found` to have the module counted. Its return value decides whether to
      // wait for more replies.
      go_on = callback(spec, &found, user);
      if (found) ++count;
      aLinkSpec_Destroy(&spec);
    }
  }
  if (listener >= 0) close(listener);
  return count;
}
