#pragma once

// Ctrl-C, a hang-up or a kill: every serial port goes back to the settings
// it had before the run, the user hears what a recovery under way leaves
// behind, and the program then ends as the signal would have ended it.
void InstallInterruptHandling();
