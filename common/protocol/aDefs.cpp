#include "aDefs.h"

namespace {

struct ModelRow {
  uint32_t code;
  const char* name;
};

// Names are at most 12 characters (the device list's column) and none is
// a prefix of another, so a firmware file's model field names one model.
constexpr ModelRow kModels[] = {
    {0x02, "HS-HUB4"},    {0x03, "HS-HUB7"},    {0x04, "HS-HUB12"},  {0x05, "HS-SW2"},
    {0x06, "HS-SW4"},     {0x07, "HS-SW8"},     {0x08, "HS-SW16"},   {0x09, "HS-ROUTER"},
    {0x0A, "HS-GATEWAY"}, {0x0B, "HS-CTL1"},    {0x0C, "HS-CTL4"},   {0x0D, "HS-CTL8"},
    {0x0E, "HS-PWR2"},    {0x0F, "HS-PWR6"},    {0x10, "HS-RELAY8"}, {0x11, "HS-SENSE4"},
    {0x12, "HS-BRIDGE"},
};

}  // namespace

const char* aDefs_GetModelName(uint32_t model) {
  for (const ModelRow& row : kModels)
    if (row.code == model) return row.name;
  return "Unknown";
}
