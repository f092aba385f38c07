/*
 * Prints formatted debug text to standard output only when debugging is enabled and the level
 * holds the given bit, flushing each message immediately.
 */
#include "aDebug.h"

#include <cstdarg>
#include <cstdio>

std::atomic<bool> aHelmspireDebuggingEnable{false};
std::atomic<unsigned> aHelmspireDebuggingLevel{0};

bool aDebug_Enabled(unsigned bit) { return aHelmspireDebuggingEnable && (aHelmspireDebuggingLevel & bit) != 0; }

void aDebug_Print(unsigned bit, const char* format, ...) {
  if (!aDebug_Enabled(bit)) return;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}
