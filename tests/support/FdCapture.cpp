/*
 * Redirects a process descriptor into a pipe or raw pseudo-terminal whose other end this object
 * reads. The constructor swaps the descriptor in, Read drains whatever has arrived, and the
 * destructor puts the saved original back. Each of these steps flushes stdio first, so buffered
 * text lands on the side it was written for.
 */
#include "FdCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

FdCapture::FdCapture(int fd, Kind kind) : target_(fd) {
  int writer = -1;
  if (kind == Kind::Pipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    reader_ = fds[0];
    writer = fds[1];
  } else {
    termios raw;
    // Raw mode keeps the terminal from translating or echoing the captured bytes.
    cfmakeraw(&raw);
    if (openpty(&reader_, &writer, nullptr, &raw, nullptr) != 0)
      throw std::runtime_error("openpty failed");
  }
  fflush(stdout);
  fflush(stderr);
  saved_ = dup(target_);
  dup2(writer, target_);
  close(writer);
}

FdCapture::~FdCapture() {
  fflush(stdout);
  fflush(stderr);
  dup2(saved_, target_);
  close(saved_);
  close(reader_);
}

std::string FdCapture::Read() {
  fflush(stdout);
  fflush(stderr);
  std::string text;
  pollfd p{reader_, POLLIN, 0};
  // Output is already written when we get here; the short wait only lets a
  // terminal's line discipline hand it over.
  while (poll(&p, 1, 50) == 1 && (p.revents & POLLIN)) {
    char buffer[4096];
    const ssize_t n = read(reader_, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace testsupport
