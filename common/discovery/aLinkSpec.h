#pragma once

#include <cstdint>

#include "aError.h"
#include "aLinkType.h"

// How to reach a module: a plain 128-byte record. Link servers send the
// same image in their discovery replies, so the layout is a wire format
// (32-bit little-endian fields). Union bytes a type does not use are zero.
struct linkSpec {
  uint32_t type;  // a linkType
  uint32_t serial_num;
  uint32_t module;
  uint32_t router;
  uint32_t router_serial;
  uint32_t model;
  union {
    uint32_t usb_id;  // USB: the serial number
    struct {          // TCPIP and the network types
      uint32_t address;  // IPv4, network byte order
      uint32_t port;     // host order
    };
    struct {  // SERIAL
      uint32_t baud_rate;
      char serial_port[100];
    };
    uint8_t transport_bytes[104];
  };
};
static_assert(sizeof(linkSpec) == 128, "linkSpec is a 128-byte wire image");

linkSpec* aLinkSpec_Create(linkType type);
linkSpec* aLinkSpec_Copy(linkSpec spec);
aErr aLinkSpec_Destroy(linkSpec** spec);
