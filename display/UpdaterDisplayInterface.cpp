#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "PrintableText.h"

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
  if (mute) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Messages carry outside text (module names, file fields, server answers):
  // no control sequence of theirs reaches the terminal.
  const std::string safe = TerminalText(text, TextLayout::kKept);
  if (level == Error)
    error_message(safe.c_str());
  else
    info_message(safe.c_str());
}
