#pragma once

// The line between a host and a simulated boot ROM: a pseudo-terminal whose
// other end the host opens as a serial port. With a baud rate given, bytes
// travel at a real 8N1 line rate (ten bit times a byte), each direction on
// its own: the ROM sees a byte only once it has fully arrived, and what it
// sends leaves one byte time after the one before. Without one (0) bytes
// pass at once.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bootrom {

using Bytes = std::vector<uint8_t>;

class PacedLine {
 public:
  using Receiver = std::function<void(uint8_t)>;

  explicit PacedLine(uint32_t baud = 0);
  ~PacedLine();
  PacedLine(const PacedLine&) = delete;
  PacedLine& operator=(const PacedLine&) = delete;

  // Opens the pseudo-terminal; the host opens path(). False on failure.
  bool Open();
  const std::string& path() const { return path_; }
  // Hands every received byte to `receiver`, in order, on the line's own
  // thread, at the time it has fully arrived.
  void Start(Receiver receiver);
  void Stop();
  // Queues bytes to the host.
  void Send(const Bytes& bytes);
  void Send(const std::string& text) { Send(Bytes(text.begin(), text.end())); }
  // True once every queued byte has left.
  bool Drained();
  // The rate the host set its end of the line to (0 when unknown): a pty's
  // settings are one for both ends.
  uint32_t HostRate() const;

 private:
  using Clock = std::chrono::steady_clock;
  void Receive();
  void Transmit();
  Clock::duration ByteTime() const;

  uint32_t baud_;
  int master_ = -1;
  int slave_ = -1;  // kept open so that the master reads no EIO between hosts
  std::string path_;
  Receiver receiver_;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<uint8_t> outgoing_;
  bool sending_ = false;
  std::thread receiver_thread_;
  std::thread transmitter_thread_;
};

}  // namespace bootrom
