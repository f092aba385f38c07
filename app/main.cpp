#include <cstdio>
#include <exception>

#include "CLI_Display.h"
#include "Dispatch.h"
#include "InterruptHandling.h"
#include "Log.h"
#include "Parameters.h"
#include "PrintableText.h"

int main(int argc, char** argv) {
  Parameters params;
  CLI_Display display;
  Log::SetOutput(stderr);
  InstallInterruptHandling();
  // Every failure of the engine is reported where it happens; whatever
  // still escapes ends the run as a failure, never as an abort.
  try {
    return RunUpdater(display, argc, argv, &params);
  } catch (const std::exception& e) {
    fprintf(stderr, "updater: %s\n", TerminalText(e.what(), TextLayout::kNone).c_str());
  } catch (...) {
    fprintf(stderr, "updater: unexpected failure\n");
  }
  return 1;
}
