/*
 * Writes printf-style diagnostic lines to one process-wide stream and holds the table of package
 * names that the extended usage prints. A line is dropped when the stream is unset or when none of
 * its package bits is active. Each line passes through TerminalText with layout kept, so line
 * feeds and tabs survive while other control bytes and invalid UTF-8 are written as \xHH.
 */
#include "Log.h"

#include <cstdarg>
#include <iterator>

#include "PrintableText.h"

unsigned Log::package_bitmask = 0;
FILE* Log::fh = nullptr;

const LogPackageName kLogPackageNames[] = {
    {"DEBUG_Updater", DEBUG_Updater, 1},
    {"DEBUG_History", DEBUG_History, 1},
    {"DEBUG_Attributes", DEBUG_Attributes, 1},
    {"DEBUG_BirdFile", DEBUG_BirdFile, 1},
    {"DEBUG_Network", DEBUG_NetworkUnused, 1},
    {"DEBUG_ServerComm", DEBUG_ServerComm, 1},
    {"DEBUG_Network", DEBUG_Network, 2},
    {"DEBUG_Network_SR", DEBUG_Network_SR, 2},
    {"DEBUG_Network_FIRM", DEBUG_Network_FIRM, 2},
    {"DEBUG_NXPSerial", DEBUG_NXPSerial, 3},
    {"DEBUG_NXPSerial_E", DEBUG_NXPSerial_E, 3},
    {"DEBUG_NXPSerial_SR", DEBUG_NXPSerial_SR, 3},
    {"DEBUG_APP", DEBUG_APP, 4},
    {"DEBUG_iMXSerial", DEBUG_iMXSerial, 5},
};
const unsigned kLogPackageNameCount = std::size(kLogPackageNames);

void Log::log(unsigned package, const char* format, ...) {
  // The mask test comes first, so a filtered line costs no formatting. A package of several bits
  // passes as soon as any one of them is active.
  if (package != 0 && (package & package_bitmask) == 0) return;
  if (!fh) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  // The text is cut to 2047 characters plus the terminating NUL.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fputs(TerminalText(text, TextLayout::kKept).c_str(), fh);
}
