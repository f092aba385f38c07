// The udev rules file the build installs: which device nodes it opens to
// the user at the seat, read the way udev matches them.
#include <gtest/gtest.h>

#include "UdevRules.h"

namespace {

using fakeusb::UdevDevice;
using fakeusb::UdevRules;

TEST(UdevRulesFile, OpensOurModulesAndTheImxBootRomOnly) {
  const UdevRules rules = UdevRules::Load(UDEV_RULES_FILE);
  const struct {
    const char* what;
    UdevDevice device;
    bool granted;
  } cases[] = {
      {"a module", {"usb", "1-2", "usb_device", HELMSPIRE_VENDOR_ID, 0x0001}, true},
      {"another product of ours", {"usb", "1-3", "usb_device", HELMSPIRE_VENDOR_ID, 0xBEEF}, true},
      {"our module's interface", {"usb", "1-2:1.0", "usb_interface", HELMSPIRE_VENDOR_ID, 0x0001}, false},
      {"the i.MX ROM on USB", {"usb", "1-4", "usb_device", 0x1FC9, 0x0130}, true},
      {"the i.MX ROM's hidraw node", {"hidraw", "hidraw0", "", 0x1FC9, 0x0130}, true},
      {"another chip of that vendor", {"usb", "1-5", "usb_device", 0x1FC9, 0x0131}, false},
      {"another vendor's hidraw node", {"hidraw", "hidraw1", "", 0x046D, 0xC52B}, false},
      {"another vendor's device", {"usb", "1-6", "usb_device", 0x046D, 0xC52B}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.GrantsSeatAccess(c.device), c.granted) << c.what;
}

}  // namespace
