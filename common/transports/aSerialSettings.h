#pragma once

// What a serial port was set to before we opened it, so that every way out
// of the program, an interrupt included, leaves the port as it found it.
#include <termios.h>

// Remembers `saved` as the settings to put back on `fd`; false when every
// place is taken (the port is then restored only when closed normally).
bool aSerialSettings_Remember(int fd, const termios* saved);
// Before `fd` is closed, with its settings put back by the caller.
void aSerialSettings_Forget(int fd);
// Puts every remembered port back. Safe to call from a signal handler.
void aSerialSettings_RestoreAll();
