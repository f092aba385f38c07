#include "aSerialSettings.h"

#include <atomic>

namespace {

// A handful of ports at most are open at once; a fixed table needs no
// allocation and no lock, which a signal handler could not take.
constexpr int kPlaces = 16;
constexpr int kReserved = -2;

struct Place {
  std::atomic<int> fd{-1};
  termios saved{};
};

Place places[kPlaces];

}  // namespace

bool aSerialSettings_Remember(int fd, const termios* saved) {
  for (Place& place : places) {
    int free = -1;
    // Reserved first, the settings written, then the descriptor that makes
    // them visible to a handler.
    if (!place.fd.compare_exchange_strong(free, kReserved, std::memory_order_acq_rel)) continue;
    place.saved = *saved;
    place.fd.store(fd, std::memory_order_release);
    return true;
  }
  return false;
}

void aSerialSettings_Forget(int fd) {
  for (Place& place : places) {
    int expected = fd;
    place.fd.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
  }
}

void aSerialSettings_RestoreAll() {
  for (Place& place : places) {
    const int fd = place.fd.load(std::memory_order_acquire);
    if (fd >= 0) tcsetattr(fd, TCSANOW, &place.saved);
  }
}
