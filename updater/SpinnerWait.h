#pragma once

// A request that may take a while (the update server can be slow or out of
// reach for the whole connect time-out) runs on a worker thread while the
// caller's thread keeps the spinner turning, so the screen never sits still.
#include <functional>

#include "UpdaterDisplayInterface.h"

// Runs `request`, drawing a spinner frame with `label` every 100 ms until it
// is done; then clears the spinner and returns the request's result.
bool AwaitWithSpinner(UpdaterDisplayInterface& display, const char* label, const std::function<bool()>& request);
