/*
 * Builds one IPv4 multicast UDP endpoint from an interface, a group and a port. `set_up` resolves
 * each address through `getaddrinfo` and opens the socket. It binds a receiver to the port on any
 * address, joins the group on the interface, and sets TTL 1, loop-back and a 1-second receive
 * time-out. A sender also sets its outgoing interface and sends to the resolved group. On any
 * failure `Create` hands the partly built endpoint to `release`, which frees only what exists;
 * `Destroy` goes through `release` too and nulls the handle.
 */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "aDebug.h"

// `group` is the destination and the membership address, `bind` the receiver's local address, and
// `interface` the address used for membership and for sending. `sender` fixes which of `Send` and
// `Receive` the endpoint accepts.
struct aMulticast {
  int socket;
  addrinfo* group;
  addrinfo* bind;
  addrinfo* interface;
  bool sender;
};

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Turns a network-order address into dotted text for `getaddrinfo`. It gives an empty string if
// the conversion fails.
std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

// Asks for IPv4 UDP only. With `passive` and a null host the result is the wildcard address. It
// returns null after logging on failure; the caller frees the list with `freeaddrinfo`.
addrinfo* resolve(const char* host, const std::string& port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* result = nullptr;
  const int error = getaddrinfo(host, port.c_str(), &hints, &result);
  if (error != 0) {
    aDebug_Print(aDEBUG_MULTICAST, "Invalid address %s, getaddrinfo failed: %d\n", host ? host : "", error);
    return nullptr;
  }
  return result;
}

// Uses the first result only. The `AF_INET` hint makes the `sockaddr_in` cast hold.
uint32_t address_of(const addrinfo* info) {
  return reinterpret_cast<const sockaddr_in*>(info->ai_addr)->sin_addr.s_addr;
}

bool option(int fd, int level, int name, const void* value, socklen_t size, const char* what) {
  const int result = setsockopt(fd, level, name, value, size);
  if (result != 0) aDebug_Print(aDEBUG_MULTICAST, "%s %d - %d\n", what, result, errno);
  return result == 0;
}

// Works on a partly built endpoint, because `Create` starts it with socket -1 and null lists.
void release(aMulticast* endpoint) {
  if (endpoint->socket >= 0) close(endpoint->socket);
  if (endpoint->group) freeaddrinfo(endpoint->group);
  if (endpoint->bind) freeaddrinfo(endpoint->bind);
  if (endpoint->interface) freeaddrinfo(endpoint->interface);
  delete endpoint;
}

bool set_up(aMulticast* e, uint32_t interface, uint32_t group, uint16_t port) {
  const std::string interface_text = dotted(interface), group_text = dotted(group);
  e->group = resolve(group_text.c_str(), std::to_string(port), false);
  e->bind = e->sender ? resolve(interface_text.c_str(), "0", false)
                      : resolve(nullptr, std::to_string(port), true);
  e->interface = resolve(interface_text.c_str(), "0", false);
  if (!e->group || !e->bind || !e->interface) return false;
  e->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (e->socket < 0) return false;
  // Exclusive ports: a bind failing is how discovery learns a server is there.
  const int off = 0;
  // `SO_REUSEADDR` is turned off explicitly, so a second receiver on the same port fails to bind.
  if (!option(e->socket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off, "Failed to _setReuse rc:"))
    return false;
  // Only a receiver binds to the group's port. A sender is bound only when the send-interface
  // fallback binds it.
  if (!e->sender && ::bind(e->socket, e->bind->ai_addr, e->bind->ai_addrlen) != 0) {
    aDebug_Print(aDEBUG_MULTICAST, "bind() failed with error code %d \n", errno);
    return false;
  }
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = address_of(e->group);
  membership.imr_interface.s_addr = address_of(e->interface);
  // A TTL of 1 keeps datagrams on the local network. Loop-back 1 delivers the host's own datagrams
  // to local receivers, which the default loopback interface relies on.
  const unsigned char ttl = 1, loop = 1;
  const timeval timeout{1, 0};
  // The steps run in order and stop at the first failure. False makes `Create` release the
  // endpoint.
  return option(e->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership,
                "_joinMulticastGroup") &&
         (!e->sender || aMulticast_SetSendInterface(e->socket, address_of(e->interface))) &&
         option(e->socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl, "_setMulticastTtl") &&
         option(e->socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout, "_setReceiveTimeout") &&
         option(e->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop, "_setMulticastLoopBack");
}

}  // namespace

aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t group, uint16_t port, bool sender) {
  aMulticast* endpoint = new (std::nothrow) aMulticast{-1, nullptr, nullptr, nullptr, sender};
  if (!endpoint) return nullptr;
  // Here 0 means loopback, whereas TCP/IP discovery treats 0 as every interface.
  const uint32_t interface = networkInterface == 0 ? kLoopback : networkInterface;
  if (!set_up(endpoint, interface, group, port)) {
    release(endpoint);
    return nullptr;
  }
  return endpoint;
}

int aMulticast_Send(aMulticast* endpoint, const void* data, int length) {
  if (!endpoint) return -2;
  if (!endpoint->sender) return -3;
  // Each send goes to the group resolved in `set_up`.
  const ssize_t sent = sendto(endpoint->socket, data, static_cast<size_t>(length), 0,
                              endpoint->group->ai_addr, endpoint->group->ai_addrlen);
  if (sent < 0) aDebug_Print(aDEBUG_MULTICAST, "sendto() failed with error code %d\n", errno);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* endpoint, void* buffer, int size) {
  if (!endpoint) return -2;
  if (endpoint->sender) return -3;
  // The sender's address is not returned.
  const ssize_t received = recvfrom(endpoint->socket, buffer, static_cast<size_t>(size), 0, nullptr, nullptr);
  if (received < 0) aDebug_Print(aDEBUG_MULTICAST, "recvfrom() failed with error code %d\n", errno);
  return received < 0 ? -1 : static_cast<int>(received);
}

// qemu-user (7.2) refuses IP_MULTICAST_IF as an unknown option. A socket
// bound to the interface's address sends through that interface all the
// same (the kernel picks the device of a multicast route by the source
// address), and the datagrams are the same.
bool aMulticast_SetSendInterface(int fd, uint32_t interface) {
  in_addr outgoing{};
  outgoing.s_addr = interface;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) == 0) return true;
  aDebug_Print(aDEBUG_MULTICAST, "_setSendInterface -1 - %d\n", errno);
  // Only `ENOPROTOOPT` leads to the bind fallback; any other error is a failure.
  if (errno != ENOPROTOOPT) return false;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr = outgoing;
  // Binds to the interface address with port 0, so the kernel picks the port. This fails if the
  // socket is already bound.
  return bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
}

int aMulticast_Destroy(aMulticast** endpoint) {
  // -2 for a null handle or pointer, as in `Send` and `Receive`; 0 after release.
  if (!endpoint || !*endpoint) return -2;
  release(*endpoint);
  *endpoint = nullptr;
  return 0;
}
