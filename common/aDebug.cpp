/*
 * Prints a message to stdout, flushed at once, only when debugging is enabled and the message's
 * bit is in the level mask.
 */
#include "aDebug.h"

#include <cstdarg>
#include <cstdio>

bool aHelmspireDebuggingEnable = false;
unsigned aHelmspireDebuggingLevel = 0;

void aDebug_Print(unsigned bit, const char* format, ...) {
  if (!aHelmspireDebuggingEnable || (aHelmspireDebuggingLevel & bit) == 0) return;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}
