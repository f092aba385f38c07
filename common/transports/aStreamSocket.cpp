// TCP transport: a non-blocking socket that reads a burst at a time and
// reconnects by itself when the connection drops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>

#include "aStream.h"
#include "aTime.h"

namespace {

constexpr uint16_t kSocketTag = 0xDEAD;
constexpr int kWriteAttempts = 10;
constexpr uint32_t kRetryPauseMs = 60;
constexpr uint32_t kReconnectPauseMs = 10;
// A peer that closes a connection this young refuses service (held by
// another program): reconnecting would only hammer it.
constexpr uint32_t kRefusedServiceMs = 200;
// One receive call takes a whole reply (or many): a call per byte would cost
// a system call for every byte of every packet.
constexpr size_t kReceiveBuffer = 4096;

struct SocketRef {
  uint16_t check;
  uint16_t port;
  sockaddr_in address;
  int fd;
  bool connected;
  uint32_t connected_at;  // millisecond clock
  uint8_t received[kReceiveBuffer];
  size_t received_next;  // next byte to hand out
  size_t received_end;
  // The reading and the writing thread may each reconnect: the descriptor
  // and the flag change only under this lock.
  std::mutex mutex;
};

SocketRef* as_socket(void* reference) {
  SocketRef* socket = static_cast<SocketRef*>(reference);
  return (socket && socket->check == kSocketTag) ? socket : nullptr;
}

void close_socket(SocketRef* socket) {
  // Bytes of a lost connection belong to a conversation that is over.
  socket->received_next = socket->received_end = 0;
  if (socket->fd >= 0) {
    close(socket->fd);
    socket->fd = -1;
    aTime_MSSleep(kReconnectPauseMs);
  }
  socket->connected = false;
}

aErr set_options(int fd) {
  const int on = 1;
  const timeval no_timeout{0, 0};
  const linger reset_on_close{1, 0};
  int non_blocking = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &no_timeout, sizeof no_timeout) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close) != 0 ||
      ioctl(fd, FIONBIO, &non_blocking) != 0)
    return aErrIO;
  return aErrNone;
}

aErr connect_socket(SocketRef* socket) {
  close_socket(socket);
  socket->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket->fd < 0) return aErrIO;
  if (connect(socket->fd, reinterpret_cast<const sockaddr*>(&socket->address),
              sizeof socket->address) != 0) {
    const int error = errno;
    close(socket->fd);
    socket->fd = -1;
    const bool refused = error == EAGAIN || error == ECONNRESET || error == ETIMEDOUT ||
                         error == ECONNREFUSED;
    return refused ? aErrConnection : aErrIO;
  }
  socket->connected = true;
  socket->connected_at = aTime_GetMSTicks();
  return set_options(socket->fd);
}

bool take_buffered(SocketRef* socket, uint8_t* byte) {
  if (socket->received_next == socket->received_end) return false;
  *byte = socket->received[socket->received_next++];
  return true;
}

aErr socket_get(uint8_t* byte, void* reference) {
  SocketRef* socket = as_socket(reference);
  if (!socket) return aErrParam;
  std::lock_guard<std::mutex> lock(socket->mutex);
  if (take_buffered(socket, byte)) return aErrNone;
  if (!socket->connected) return aErrConnection;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t received = recv(socket->fd, socket->received, sizeof socket->received, MSG_DONTWAIT);
    if (received > 0) {
      socket->received_next = 0;
      socket->received_end = static_cast<size_t>(received);
      take_buffered(socket, byte);
      return aErrNone;
    }
    // An orderly close is a lost connection like a reset: reading "not
    // ready" from it forever would leave a link that looks alive but is not.
    const bool closed = received == 0;
    if (!closed && (errno == EAGAIN || errno == EWOULDBLOCK)) return aErrNotReady;
    if (!closed && errno != ECONNRESET && errno != ENOTCONN && errno != ETIMEDOUT) return aErrConnection;
    socket->connected = false;
    if (closed && aTime_GetMSTicks() - socket->connected_at < kRefusedServiceMs) {
      close_socket(socket);
      return aErrConnection;
    }
    if (connect_socket(socket) != aErrNone) return aErrConnection;
  }
  return aErrNotReady;
}

aErr socket_write(const uint8_t* bytes, size_t length, void* reference) {
  SocketRef* socket = as_socket(reference);
  if (!socket) return aErrParam;
  int attempts = 0;
  while (length > 0) {
    if (attempts >= kWriteAttempts) return aErrIO;  // bytes remain: never report success
    {
      std::lock_guard<std::mutex> lock(socket->mutex);
      if (!socket->connected) return aErrConnection;
      const ssize_t sent = send(socket->fd, bytes, length, MSG_NOSIGNAL);
      if (sent > 0) {
        bytes += sent;
        length -= static_cast<size_t>(sent);
        if (length == 0) break;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ++attempts;
      } else if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
        socket->connected = false;
        if (connect_socket(socket) != aErrNone) return aErrConnection;
        ++attempts;
      } else {
        return aErrIO;
      }
    }
    aTime_MSSleep(kRetryPauseMs);  // outside the lock: reads go on meanwhile
  }
  return aErrNone;
}

aErr socket_put(uint8_t byte, void* reference) { return socket_write(&byte, 1, reference); }

aErr socket_wait(void* reference, int ms) {
  SocketRef* socket = as_socket(reference);
  if (!socket) return aErrParam;
  int fd;
  {
    std::lock_guard<std::mutex> lock(socket->mutex);
    if (socket->received_next != socket->received_end) return aErrNone;
    fd = socket->fd;
  }
  // Should a reconnect replace the descriptor meanwhile, the poll merely
  // ends early and the reader looks again. Nothing is read here: a read
  // would take the pending error that tells the reader the peer is gone.
  if (fd < 0) {
    aTime_MSSleep(static_cast<uint32_t>(ms));
    return aErrTimeout;
  }
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1 ? aErrNone : aErrTimeout;
}

aErr socket_delete(void* reference) {
  SocketRef* socket = as_socket(reference);
  if (!socket) return aErrParam;
  if (socket->fd >= 0) close(socket->fd);
  socket->check = 0;
  delete socket;
  return aErrNone;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  SocketRef* socket = new (std::nothrow) SocketRef;
  if (!socket) return aErrMemory;
  socket->check = kSocketTag;
  socket->port = port;
  socket->address = {};
  socket->fd = -1;
  socket->connected = false;
  socket->connected_at = 0;
  socket->received_next = socket->received_end = 0;
  socket->address.sin_family = AF_INET;
  socket->address.sin_addr.s_addr = address;
  socket->address.sin_port = htons(port);
  const aErr err = connect_socket(socket);
  if (err != aErrNone) {
    socket_delete(socket);
    return err;
  }
  *stream = aStream_Create(socket_get, socket_put, socket_write, socket_delete, socket);
  if (!*stream) {
    socket_delete(socket);
    return aErrMemory;
  }
  aStream_SetWaitReadable(*stream, socket_wait);
  return aErrNone;
}
