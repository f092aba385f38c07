/*
 * Turns permission failures into error messages that say how to grant access: udev rules for USB
 * modules and the boot ROM, dialout group membership for serial ports. The rules file's name comes
 * from a macro. Each hint that returns a bool returns true only when it showed a message.
 */
#include "PermissionHints.h"

#include <unistd.h>

#include <cerrno>

#include "aDiscovery.h"

namespace {

constexpr const char* kRulesName = HELMSPIRE_UDEV_RULES_NAME;

}  // namespace

bool HintUsbPermission(UpdaterDisplayInterface& display) {
  // The hint is shown only when discovery found USB modules it could not open.
  if (aDiscovery_CountUnopenableUSB() == 0) return false;
  display.message(UpdaterDisplayInterface::Error,
                  "Permission denied opening a Helmspire module on USB: install the udev rules that come with "
                  "updater (%s) and reconnect the module",
                  kRulesName);
  return true;
}

void HintBootRomPermission(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::Error,
                  "Permission denied opening the i.MX boot ROM on USB: install the udev rules that come with "
                  "updater (%s) and reconnect the chip",
                  kRulesName);
}

bool HintSerialPortPermission(UpdaterDisplayInterface& display, const std::string& port) {
  // The hint needs a port that exists, cannot be opened for reading and writing, and whose second
  // access check failed with EACCES specifically; a missing port or any other error is left to the
  // caller.
  if (access(port.c_str(), F_OK) != 0 || access(port.c_str(), R_OK | W_OK) == 0 || errno != EACCES) return false;
  display.message(UpdaterDisplayInterface::Error,
                  "Permission denied opening serial port %s: add your user to the dialout group "
                  "(sudo usermod -aG dialout $USER) and log in again",
                  port.c_str());
  return true;
}
