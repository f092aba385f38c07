#pragma once

// The steps of an update that talk to the module: checking the image
// against it, sending the loader, sending the firmware. Each prints one
// error naming the module (its serial number) and what failed.
#include <cstdint>

#include "BirdFile.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"

// True when the image may go to the module: built for it (or generic), of
// its model. Says why not, or that the module did not answer.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Tolvenar::Helmspire::Module& module,
                        uint32_t serial);

// The loader blocks, then LOAD. A loader that restarts before it answers
// LOAD counts as started.
aErr _transfer_loader(UpdaterDisplayInterface& display, Tolvenar::Helmspire::Module& module, BirdFile& file,
                      uint32_t serial);

// Every firmware block (each up to five times), then REBOOT.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Tolvenar::Helmspire::Module& module, BirdFile& file,
                        bool throughRouter, bool ueiBytes, uint32_t serial);
