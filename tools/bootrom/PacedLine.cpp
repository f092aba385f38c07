/*
 * Carries bytes between a pseudo-terminal's master end and a receiver callback on two threads,
 * optionally spacing bytes ten bit times apart at the configured baud. Open creates the pty; Start
 * launches a receiving thread, which polls and reads the master and hands each byte on at its
 * arrival time, and a transmitting thread, which waits for the queue that Send fills. Stop sets
 * stopping_ under the mutex, wakes the transmitter, joins both threads and only then closes both
 * descriptors; the receiver notices stopping_ within one poll interval.
 */
#include "PacedLine.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace bootrom {

namespace {

// Bounds how long Receive sits in poll, and so how long Stop may wait for the receiving thread to
// see stopping_.
constexpr int kPollMs = 20;
constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit

}  // namespace

PacedLine::PacedLine(uint32_t baud) : baud_(baud) {}

PacedLine::~PacedLine() { Stop(); }

bool PacedLine::Open() {
  char name[256];
  termios raw;
  cfmakeraw(&raw);
  if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) return false;
  // Keeps both descriptors out of any program this process later executes.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  path_ = name;
  return true;
}

PacedLine::Clock::duration PacedLine::ByteTime() const {
  if (baud_ == 0) return Clock::duration::zero();
  // Integer nanoseconds, truncated: at 115200 baud a byte takes 10000000000 / 115200 = 86805 ns.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1000000000LL * kBitsPerByte / baud_));
}

void PacedLine::Start(Receiver receiver) {
  receiver_ = std::move(receiver);
  // Reset before the threads start, so they never see a stopping_ flag left over from an earlier
  // Stop.
  stopping_ = false;
  receiver_thread_ = std::thread([this] { Receive(); });
  transmitter_thread_ = std::thread([this] { Transmit(); });
}

void PacedLine::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  if (receiver_thread_.joinable()) receiver_thread_.join();
  if (transmitter_thread_.joinable()) transmitter_thread_.join();
  // Closed only after both threads are joined, since both use master_ until they return.
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  master_ = slave_ = -1;
}

void PacedLine::Send(const Bytes& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
  }
  queued_.notify_all();
}

uint32_t PacedLine::HostRate() const {
  termios settings;
  if (master_ < 0 || tcgetattr(master_, &settings) != 0) return 0;
  static const struct {
    speed_t speed;
    uint32_t rate;
  } kRates[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
                {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}};
  // A pty has one set of settings for both ends, so the output speed read from the master is what
  // the host set; speeds missing from the table give 0.
  const speed_t speed = cfgetospeed(&settings);
  for (const auto& known : kRates)
    if (known.speed == speed) return known.rate;
  return 0;
}

bool PacedLine::Drained() {
  std::lock_guard<std::mutex> lock(mutex_);
  // sending_ covers bytes already taken off the queue but not yet written, so an empty queue alone
  // does not mean drained.
  return outgoing_.empty() && !sending_;
}

// Each byte reaches the ROM one byte time after the one before it, and never
// before the host wrote it.
void PacedLine::Receive() {
  Clock::time_point arrived = Clock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{master_, POLLIN, 0};
    // A timeout or no readable data loops back, so stopping_ is checked at least every poll
    // interval.
    if (poll(&p, 1, kPollMs) != 1 || !(p.revents & POLLIN)) continue;
    uint8_t buffer[256];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) continue;
    const Clock::time_point written = Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
      // Each byte lands one byte time after the previous delivery or after the read, whichever is
      // later: at 115200 baud three bytes read together at t arrive at t+86.8, t+173.6 and t+260.4
      // µs.
      arrived = std::max(arrived, written) + ByteTime();
      std::this_thread::sleep_until(arrived);
      receiver_(buffer[i]);
    }
  }
}

// Unpaced, everything queued goes in one write; paced, one byte each byte
// time.
void PacedLine::Transmit() {
  Clock::time_point left = Clock::now();
  for (;;) {
    Bytes bytes;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !outgoing_.empty(); });
      if (stopping_) return;
      // Unpaced, the whole queue goes out in one write; paced, one byte per pass so each can be
      // timed.
      const size_t count = baud_ == 0 ? outgoing_.size() : 1;
      bytes.assign(outgoing_.begin(), outgoing_.begin() + static_cast<long>(count));
      outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<long>(count));
      // Set in the same locked step that empties the queue, so Drained never sees an empty queue
      // while bytes are still unwritten.
      sending_ = true;
    }
    // Unpaced, ByteTime is zero and the write happens at once; paced, a byte never leaves sooner
    // than one byte time after the one before.
    left = std::max(left, Clock::now()) + ByteTime();
    std::this_thread::sleep_until(left);
    (void)!write(master_, bytes.data(), bytes.size());
    std::lock_guard<std::mutex> lock(mutex_);
    sending_ = false;
  }
}

}  // namespace bootrom
