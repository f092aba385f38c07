#pragma once

// The served device link, as the broker drives it: requests go onto it
// from the broker's own thread, and it is kept in working order (a module
// that restarts, its transport's own reconnect having come too early, is
// connected again).
#include <cstdint>
#include <vector>

#include "aServerInternal.h"

class ServerDevice {
 public:
  explicit ServerDevice(aServer* server) : server_(server) {}
  // Puts the packets (wire form) on the device link; false when the link
  // is down or a put fails.
  bool Put(const std::vector<std::vector<uint8_t>>& packets);
  // The link has failed since the request went out: its answer will not come.
  bool Failing() const;
  // Looks at the link (at most every 100 ms) and opens it again when lost.
  void Check(uint32_t now_ms);

 private:
  aServer* server_;
  uint32_t last_look_ = 0;
  bool failing_ = false;
  uint32_t failing_since_ = 0;
  uint32_t last_try_ = 0;
};
