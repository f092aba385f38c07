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

// The client links to a link server, whatever the server serves.
constexpr bool isNETWORK(uint32_t type) { return type >= NETWORK && type <= NETWORK_SERIAL; }
