#pragma once

#include <cstdint>

// How a module is reached. The values travel inside discovery records, so
// they are fixed. The command line keeps its recovery transport as 0xFF.
enum linkType : uint32_t {
  INVALID = 0,
  USB = 1,
  TCPIP = 2,
  SERIAL = 3,
  NETWORK = 4,
  NETWORK_USB = 5,
  NETWORK_TCPIP = 6,
  NETWORK_SERIAL = 7,
};
