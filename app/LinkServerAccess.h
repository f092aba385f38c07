#pragma once

// -t NETWORK: modules are reached through the link servers that share them,
// with this host's keys where the servers ask for them.
#include "Parameters.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"

// Sets the updater and the client keys up for the run; false (the reason
// shown) when the options do not go together or the keys cannot be used.
bool SetUpLinkServerAccess(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params);
