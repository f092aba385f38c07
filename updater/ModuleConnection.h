#pragma once

// How the engine reaches a module: straight to it, never through a local
// link server of its own; by serial number over USB and then TCP/IP; and
// again after the module restarted (its loader starting).
#include <cstdint>
#include <string>

#include "Module.h"
#include "UpdaterDisplayInterface.h"

// Opens modules directly rather than through a local link server; every
// module the engine connects goes through this first.
aErr _disableEther(Tolvenar::Helmspire::Module& module, UpdaterDisplayInterface& display);

// By serial number over USB, then over TCP/IP when USB does not have it.
aErr ConnectBySerial(Tolvenar::Helmspire::Module& module, uint32_t serial);

// Waits up to `ms` for the module's link to drop; true when it did.
bool AwaitLinkDrop(Tolvenar::Helmspire::Module& module, uint32_t ms);

// Finds a module that went away to restart, until the millisecond clock
// passes `deadline` (one try at least): over TCP/IP where it was, over USB
// once it has enumerated again.
aErr ReconnectAfterRestart(Tolvenar::Helmspire::Module& module, uint32_t serial, uint32_t deadline);

// A module reached through a link server, whose link stays up while the
// module restarts behind it: the restart shows only as a moment without
// answers; waits for it to answer again until `deadline`. A module that answers for `dropMs` did not restart.
aErr AwaitServedRestart(Tolvenar::Helmspire::Module& module, uint32_t serial, uint32_t dropMs, uint32_t deadline);

// "ADDRESS:PORT" of a module or server on TCP/IP.
std::string LinkAddressText(const linkSpec& spec);

// Whether the module answers its serial-number query with `serial`.
bool ModuleAnswersAs(Tolvenar::Helmspire::Module& module, uint32_t serial);

// The update entity's search for a loader that restarted before answering
// LOAD: five tries where the module was, then five under the serial number a
// generic loader image enumerates with, `delayMs` apart.
aErr FindRestartedLoader(Tolvenar::Helmspire::Module& module, uint32_t delayMs);
