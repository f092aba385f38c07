/*
 * Holds a named turn by binding a datagram Unix socket to a name in the abstract namespace. The
 * bind is retried every 10 ms until it succeeds or `waitMs` has passed. The bound socket is the
 * turn, and the destructor's close frees the name for the next waiter.
 */
#include "aDiscoveryTurn.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "aTime.h"

namespace {

constexpr uint32_t kRetryMs = 10;

}  // namespace

DiscoveryTurn::DiscoveryTurn(const char* name, int waitMs) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Two bytes are kept back from `sun_path`: one for the leading zero byte, one spare.
  const size_t length = std::min(strlen(name), sizeof address.sun_path - 2);
  memcpy(address.sun_path + 1, name, length);  // a leading zero: the abstract namespace
  // The length covers only the leading zero and the name. In the abstract namespace every byte
  // counted is part of the name.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  for (int waited = 0;; waited += static_cast<int>(kRetryMs)) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0) {
      fd_ = fd;
      return;
    }
    close(fd);
    // A failed bind is tried again until `waited` reaches `waitMs`. With 15000 ms that is about
    // 1500 tries before giving up without the turn.
    if (waited >= waitMs) return;
    aTime_MSSleep(kRetryMs);
  }
}

DiscoveryTurn::~DiscoveryTurn() {
  if (fd_ >= 0) close(fd_);
}
