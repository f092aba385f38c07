#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

// A TCP listening socket on 127.0.0.1 (an ephemeral port, or the one
// given) that a test accepts connections from.
class TcpListener {
 public:
  explicit TcpListener(uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TcpListener() { close(fd_); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection, or -1 when none comes within the time.
  int Accept(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 ? accept(fd_, nullptr, nullptr) : -1;
  }
  // The last of the connections waiting: earlier ones may be left over from
  // a reconnect that a write to a lost peer made.
  int AcceptNewest() {
    int newest = Accept();
    for (pollfd p{fd_, POLLIN, 0}; newest >= 0 && poll(&p, 1, 200) == 1;) {
      close(newest);
      newest = accept(fd_, nullptr, nullptr);
    }
    return newest;
  }

 private:
  int fd_;
  uint16_t port_;
};

}  // namespace testsupport
