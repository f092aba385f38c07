/*
 * Installs one handler for SIGINT, SIGTERM and SIGHUP. The handler restores the saved serial
 * settings and writes the current notice if one is set. It then resets the signal to its default
 * action and raises it again, so the process ends by that same signal.
 */
#include "InterruptHandling.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "InterruptNotice.h"
#include "aSerialSettings.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Only async-signal-safe calls from here on.
void on_interrupt(int signal_number) {
  aSerialSettings_RestoreAll();
  if (const char* notice = InterruptNotice::Current()) (void)!write(STDERR_FILENO, notice, strlen(notice));
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
}

}  // namespace

void InstallInterruptHandling() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // All three signals are blocked while the handler runs, so a second signal cannot cut the
  // restore short.
  for (int signal_number : kSignals) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : kSignals) sigaction(signal_number, &action, nullptr);
}
