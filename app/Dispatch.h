#pragma once

#include "CLI_Display.h"
#include "Parameters.h"

// Runs one command line: parse, make the storage directory, run the asked-for
// commands in their fixed order. Returns the process exit status.
int RunUpdater(CLI_Display& display, int argc, char** argv, Parameters* params);
