#pragma once

#include <cstdint>
#include <string>

#include "aError.h"
#include "aLinkSpec.h"

// One module found by discovery: how to reach it and what it reported.
struct DeviceInfo {
  linkSpec spec{};
  uint16_t module_address = 0;  // on the router's I2C network (network discovery only)
  uint32_t build_number = 0;    // 0 when the query failed
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t patch = 0;
  std::string model_name;
  std::string device_name;  // empty before firmware 2.10.4
  aErr error = aErrNone;    // the first query that failed
  std::string in_use_by;    // with aErrBusy: the other process that has the module
};
