#include "ReportPrinters.h"

namespace {

// The compiler's date, "Mmm dd yyyy"; the year starts at offset 7.
constexpr const char* kBuildDate = __DATE__;
constexpr const char* kBuildYear = kBuildDate + 7;

}  // namespace

void _display_app_version(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::Info, "%s (%s%s)", "Updater",
                  "Version: 2.12.0 ", kBuildDate);
}

void _display_copyright(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::Info,
                  "(Copyright (c) %s Tolvenar, Helmspire updater contributors)",
                  kBuildYear);
}
