#pragma once

#include "aError.h"
#include "aFile.h"

// Called over and over on the logger's thread while it runs; it paces
// itself (sleeps when it has nothing to write).
typedef void (*aLoggerPoll)(aFile* file, int identifier);

// A thread that polls a writer into a log file opened for append.
struct aLogger;

aLogger* aLogger_Create(int identifier, aLoggerPoll poll, const char* path);
aErr aLogger_Enable(aLogger* logger);
// Stops and joins the thread. Called from the logger's own thread it
// returns success without stopping.
aErr aLogger_Disable(aLogger* logger);
// Stops the thread, closes the file, frees the logger and nulls the
// pointer. Refused (aErrBusy) from the logger's own thread.
aErr aLogger_Destroy(aLogger** logger);
