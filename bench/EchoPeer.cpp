/*
 * Listens on a kernel-chosen loopback port and serves from a background thread. `Serve` accepts
 * one connection at a time and reads length-prefixed packets, answering only those with 26 data
 * bytes. The destructor sets `stopping_`, shuts the listener down and joins the thread before
 * closing.
 */
#include "EchoPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Partial reads are collected until `length` bytes arrive. The function returns false on an error
// or when the peer closes (recv returns 0).
bool read_exactly(int fd, uint8_t* buffer, size_t length) {
  while (length > 0) {
    const ssize_t n = recv(fd, buffer, length, 0);
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

EchoPeer::EchoPeer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port 0 lets the kernel choose; `getsockname` reads the chosen port back.
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener_, 4);
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

EchoPeer::~EchoPeer() {
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
}

void EchoPeer::Serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 200 ms timeout makes the loop recheck `stopping_`.
    if (poll(&p, 1, 200) != 1) continue;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint8_t packet[30];
    // Byte 1 is the count of data bytes that follow the two header bytes.
    while (!stopping_ && read_exactly(fd, packet, 2) && read_exactly(fd, packet + 2, packet[1])) {
      if (packet[1] != 26) continue;
      // The reply echoes byte 0 and the first data byte around a length of 3, followed by two
      // fixed bytes.
      const uint8_t reply[5] = {packet[0], 3, packet[2], 0x00, 0x1A};
      if (send(fd, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) break;
    }
    close(fd);
  }
}
