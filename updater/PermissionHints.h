#pragma once

#include <string>

#include "UpdaterDisplayInterface.h"

// One line that tells a user without access to a device what to do about
// it, instead of a bare "not found" or error code.

// Shown (once) when a module on USB exists whose node this user may not
// open; true when it was shown.
bool HintUsbPermission(UpdaterDisplayInterface& display);
// The i.MX boot ROM's hidraw node exists but cannot be opened.
void HintBootRomPermission(UpdaterDisplayInterface& display);
// True (with the line shown) when the serial port exists but this user may
// not open it.
bool HintSerialPortPermission(UpdaterDisplayInterface& display, const std::string& port);
