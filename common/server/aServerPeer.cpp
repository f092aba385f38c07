#include "aServerPeer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// An address as /proc/net/tcp writes it: the 32-bit address as it lies in
// memory, then the port, both in hexadecimal.
std::string table_form(const sockaddr_in& address) {
  char text[16];
  snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
           static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

bool socket_address(int fd, bool peer, sockaddr_in* address) {
  socklen_t length = sizeof *address;
  const int result = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(address), &length)
                          : getsockname(fd, reinterpret_cast<sockaddr*>(address), &length);
  return result == 0 && address->sin_family == AF_INET;
}

}  // namespace

bool server_peer_owner(int fd, uid_t* owner) {
  sockaddr_in peer{}, local{};
  if (!socket_address(fd, true, &peer) || !socket_address(fd, false, &local)) return false;
  // The peer's own socket: its local address is our peer, its remote ours.
  const std::string wanted_local = table_form(peer), wanted_remote = table_form(local);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid))
      continue;
    if (local_address == wanted_local && remote_address == wanted_remote) {
      *owner = static_cast<uid_t>(uid);
      return true;
    }
  }
  return false;
}

bool server_peer_admitted(int fd) {
  uid_t owner = 0;
  if (!server_peer_owner(fd, &owner)) return false;
  // Root may read any user's files anyway; refusing it would protect nothing.
  return owner == geteuid() || owner == 0;
}
