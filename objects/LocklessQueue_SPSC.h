#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace Tolvenar {
namespace Helmspire {

// A ring for exactly one producer thread and one consumer thread, without
// locks. The writer publishes a slot by moving its position after filling
// it; the reader frees one by moving its position after taking it. One slot
// stays empty to tell full from empty, so it holds Capacity - 1 items.
template <typename T, uint16_t Capacity>
class LocklessQueue_SPSC {
  static_assert(Capacity >= 2, "a ring needs a spare slot");

 public:
  // False (and the item untouched) when the ring is full.
  bool push(T& item) {
    const uint16_t write = write_.load(std::memory_order_relaxed);
    const uint16_t next = static_cast<uint16_t>((write + 1) % Capacity);
    if (next == read_.load(std::memory_order_acquire)) return false;
    slots_[write] = std::move(item);
    write_.store(next, std::memory_order_release);
    return true;
  }

  std::optional<T> pop() {
    const uint16_t read = read_.load(std::memory_order_relaxed);
    if (read == write_.load(std::memory_order_acquire)) return std::nullopt;
    std::optional<T> item(std::move(slots_[read]));
    read_.store(static_cast<uint16_t>((read + 1) % Capacity), std::memory_order_release);
    return item;
  }

 private:
  T slots_[Capacity] = {};
  std::atomic<uint16_t> write_{0};
  std::atomic<uint16_t> read_{0};
};

}  // namespace Helmspire
}  // namespace Tolvenar
