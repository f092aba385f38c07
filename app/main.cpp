#include <cstdio>

#include "CLI_Display.h"
#include "Dispatch.h"
#include "Log.h"
#include "Parameters.h"

int main(int argc, char** argv) {
  Parameters params;
  CLI_Display display;
  Log::SetOutput(stderr);
  return RunUpdater(display, argc, argv, &params);
}
