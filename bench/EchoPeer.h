#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// A minimal module stand-in on 127.0.0.1 for benchmarks: it reads link
// packets and answers every packet of 26 data bytes with a 3-byte reply,
// ignoring all others (force-route, sync). One connection at a time.
class EchoPeer {
 public:
  EchoPeer();
  ~EchoPeer();
  uint16_t port() const { return port_; }

 private:
  void Serve();

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
