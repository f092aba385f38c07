#pragma once

#include "Module.h"
#include "UpdaterDisplayInterface.h"

// Opens modules directly rather than through a local link server; every
// module the engine connects goes through this first.
aErr _disableEther(Tolvenar::Helmspire::Module& module, UpdaterDisplayInterface& display);
