#pragma once

// The part of udev that decides who may open a device node: rules files of
// `KEY=="value"` matches and `TAG+="uaccess"`, which makes systemd-logind
// give the user at the seat access to the node. Only the match keys that
// device-access rules use are understood (SUBSYSTEM, KERNEL, ENV{DEVTYPE},
// ATTR{..} and ATTRS{..} of idVendor and idProduct); a rule with any other
// match key never matches, so an unknown rule grants nothing.
#include <cstdint>
#include <string>
#include <vector>

namespace fakeusb {

struct UdevDevice {
  std::string subsystem;  // "usb" or "hidraw"
  std::string kernel;     // "1-2", "hidraw0"
  std::string devtype;    // "usb_device" for a USB device node
  uint16_t vendor = 0;
  uint16_t product = 0;
};

class UdevRules {
 public:
  // Throws std::runtime_error when the file cannot be read.
  static UdevRules Load(const std::string& path);
  static UdevRules Parse(const std::string& text);

  // True when a rule that matches the device tags it "uaccess".
  bool GrantsSeatAccess(const UdevDevice& device) const;

 private:
  struct Match {
    std::string key;
    bool equal = true;  // "==" or "!="
    std::string value;
  };
  struct Rule {
    std::vector<Match> matches;
    bool uaccess = false;
  };
  static bool Matches(const Match& match, const UdevDevice& device);

  std::vector<Rule> rules_;
};

}  // namespace fakeusb
