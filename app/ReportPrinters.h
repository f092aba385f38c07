#pragma once

#include "UpdaterDisplayInterface.h"

// Fixed console formats of the front end; every line goes out as an Info
// message.
void _display_app_version(UpdaterDisplayInterface& display);
void _display_copyright(UpdaterDisplayInterface& display);
