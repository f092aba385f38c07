#include "Serial_SDPLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "Log.h"
#include "aSerialSettings.h"

struct PrivateSerial_SDPLoader {
  int fd = 0;
  const char* path = nullptr;
  termios settings{};
  termios saved{};  // what the port was set to before us
  // Bytes written since the last waiting read: no answer can come before
  // they have crossed the line.
  size_t unanswered = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr speed_t kSpeed = B115200;
constexpr uint32_t kBaud = 115200;
constexpr uint32_t kBitsPerByte = 10;  // start, 8 data, stop
constexpr int kSettleMs = 1000;
constexpr int kWriteRetryMs = 1;
// A port that takes no byte for this long is not going to.
constexpr int kWriteStallMs = 2000;
// An answer is complete once the line stays quiet this long: hundreds of
// byte times at 115200 baud.
constexpr int kQuietMs = 20;
constexpr int kMaxAnswerMs = 2000;
constexpr unsigned int kMaxOffset = 15;
constexpr size_t kFrameSize = 16;
// A frame's answer follows its last byte within a few byte times.
constexpr unsigned int kFillerAnswerWaitMs = 30;
constexpr size_t kWordAt = 4;  // after the security-mode word

int64_t line_ms(size_t bytes) {
  return static_cast<int64_t>((bytes * kBitsPerByte * 1000 + kBaud - 1) / kBaud);
}

int64_t ms_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

bool readable(int fd, int64_t waitMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(waitMs < 0 ? 0 : waitMs)) == 1 && (p.revents & POLLIN);
}

// Everything the port holds now.
int take_available(int fd, std::vector<uint8_t>& bytes) {
  int total = 0;
  uint8_t buffer[256];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return total;
    bytes.insert(bytes.end(), buffer, buffer + n);
    total += static_cast<int>(n);
  }
}

}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path) : d(std::make_unique<PrivateSerial_SDPLoader>()) {
  d->path = path;
}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (d->fd != 0) {
    tcflush(d->fd, TCIOFLUSH);
    tcsetattr(d->fd, TCSANOW, &d->saved);
    aSerialSettings_Forget(d->fd);
    close(d->fd);
    d->fd = 0;
  }
}

bool Serial_SDPLoader::init() {
  if (!d->path) return false;
  const int fd = open(d->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios& t = d->settings;
  t = termios{};
  t.c_cflag = CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (!isatty(fd) || tcgetattr(fd, &d->saved) != 0 || cfsetispeed(&t, kSpeed) != 0 ||
      cfsetospeed(&t, kSpeed) != 0 || tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    close(fd);
    return false;
  }
  aSerialSettings_Remember(fd, &d->saved);
  d->fd = fd;
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  tcflush(fd, TCIOFLUSH);
  d->unanswered = 0;
  return true;
}

int Serial_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
  if (d->fd == 0 || bytes.empty()) return -1;
  const uint8_t* next = bytes.data() + 1;  // a UART has no report id
  size_t left = bytes.size() - 1;
  Clock::time_point progress = Clock::now();
  while (left > 0) {
    const ssize_t n = write(d->fd, next, left);
    if (n > 0) {
      next += n;
      left -= static_cast<size_t>(n);
      progress = Clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    // Bounded: a port that never takes a byte must not hang the recovery.
    if (Clock::now() - progress >= std::chrono::milliseconds(kWriteStallMs)) {
      Log::log(DEBUG_iMXSerial, "Serial write stalled: %zu bytes not taken\n", left);
      return -1;
    }
    pollfd p{d->fd, POLLOUT, 0};
    poll(&p, 1, kWriteRetryMs);
  }
  // write() returns while the bytes still wait in the driver; the answer
  // wait must not start before they have left.
  tcdrain(d->fd);
  d->unanswered += bytes.size() - 1;
  return static_cast<int>(bytes.size() - 1);
}

int Serial_SDPLoader::readData(std::vector<uint8_t>& bytes, unsigned int timeout) {
  if (d->fd == 0) return 0;
  if (timeout == 0) return take_available(d->fd, bytes);
  // Not one fixed sleep: bytes a port or adapter still buffers after the
  // drain take their line time before the ROM can answer them.
  const Clock::time_point first =
      Clock::now() + std::chrono::milliseconds(timeout + line_ms(d->unanswered));
  d->unanswered = 0;
  if (!readable(d->fd, ms_until(first))) return 0;
  const Clock::time_point last = Clock::now() + std::chrono::milliseconds(kMaxAnswerMs);
  int total = 0;
  do {
    total += take_available(d->fd, bytes);
  } while (ms_until(last) > 0 && readable(d->fd, kQuietMs));
  return total;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned int offset,
                                         unsigned int& value) {
  if (offset > kMaxOffset || bytes.size() < (offset + 2) * 4) return false;
  const size_t at = offset + kWordAt;
  value |= static_cast<unsigned int>(bytes[at]) | static_cast<unsigned int>(bytes[at + 1]) << 8 |
           static_cast<unsigned int>(bytes[at + 2]) << 16 | static_cast<unsigned int>(bytes[at + 3]) << 24;
  return true;
}

// However many bytes the ROM holds of an unfinished frame (an LPC probe, an
// earlier run stopped between its frames), filler bytes one at a time
// complete it: the ROM answers once the frame is whole, and from then on the
// frames are in step.
bool Serial_SDPLoader::realign() {
  if (d->fd == 0) return false;
  const std::vector<uint8_t> filler = {0, 0};  // with the report id a UART leaves out
  for (size_t sent = 0; sent < kFrameSize; ++sent) {
    if (writeData(filler) < 0) return false;
    std::vector<uint8_t> answer;
    if (readData(answer, kFillerAnswerWaitMs) > 0) {
      Log::log(DEBUG_iMXSerial, "Frames in step after %zu filler bytes\n", sent + 1);
      tcflush(d->fd, TCIFLUSH);
      return true;
    }
  }
  return false;
}
