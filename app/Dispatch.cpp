#include "Dispatch.h"

#include <string>

#include "BuildPath.h"
#include "CommandLine.h"
#include "Log.h"
#include "ReportPrinters.h"
#include "Usage.h"
#include "aDirectory.h"

namespace {

constexpr mode_t kStorageMode = 0755;

int fail_parse(CLI_Display& display, Parameters* params) {
  _display_app_version(display);
  _display_copyright(display);
  _display_usage(false, false);
  _release_params(params);
  return 1;
}

// The storage directory: -i DIR or ~/.tolvenar, with "updater" below it.
bool make_storage_directory(CLI_Display& display, Parameters* params,
                            std::string* directory) {
  std::string base = params->storage_directory;
  if (base.empty()) {
    char home[2048];
    const aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
      return false;
    }
    base = BuildPath(home, ".tolvenar", nullptr);
  }
  *directory = BuildPath(base.c_str(), "updater", nullptr);
  if (aDirectory_Ensure(directory->c_str(), kStorageMode) != aErrNone) {
    display.message(UpdaterDisplayInterface::Error,
                    "Could not find updater directory at %s", directory->c_str());
    return false;
  }
  return true;
}

// Commands whose engine operation is not part of this build yet.
int not_available(CLI_Display& display, const char* option) {
  display.message(UpdaterDisplayInterface::Error,
                  "The %s command is not available yet in this build", option);
  return 1;
}

bool missing_serial(CLI_Display& display, const Parameters& params,
                    const char* message) {
  if (params.serial_number != 0) return false;
  display.message(UpdaterDisplayInterface::Error, "%s", message);
  _display_usage(false, false);
  return true;
}

// Step 8: the first of the exclusive commands that is set, or -1 when none.
int run_exclusive_command(CLI_Display& display, const Parameters& params) {
  if (params.commands.IsSet(DISCOVER)) return not_available(display, "-D");
  if (params.commands.IsSet(UPDATE)) {
    if (params.transport == kTransportRecover) return not_available(display, "-U -t RECOVER");
    if (params.serial_number == 0) {
      display.message(UpdaterDisplayInterface::Error,
                      "Must specify the specific device to be updated");
      return 1;
    }
    return not_available(display, "-U");
  }
  if (params.commands.IsSet(LIST_BUILDS)) {
    if (missing_serial(display, params,
                       "Error must supply a serial number for the List Builds command"))
      return 1;
    return not_available(display, "-B");
  }
  if (params.commands.IsSet(LIST_LOCAL_BUILDS)) {
    if (missing_serial(display, params,
                       "Error must supply a serial number for the List Local Builds command"))
      return 1;
    return not_available(display, "-L");
  }
  if (params.commands.IsSet(GET_JWT)) {
    if (missing_serial(display, params,
                       "Error must supply a serial number for the Get JWT command"))
      return 1;
    return not_available(display, "-J");
  }
  return -1;
}

}  // namespace

int RunUpdater(CLI_Display& display, int argc, char** argv, Parameters* params) {
  if (_get_params(display, argc, argv, params) != 0) return fail_parse(display, params);

  _display_app_version(display);
  if (params->commands.IsSet(HELP) || !params->commands.IsSet(kAnyCommandMask)) {
    _display_copyright(display);
    _display_usage(params->log_mask_given, params->help);
    _release_params(params);
    return 0;
  }

  std::string storage_directory;
  if (!make_storage_directory(display, params, &storage_directory)) {
    _release_params(params);
    return 1;
  }
  int status = 0;

  if (params->commands.IsSet(GET_FINGERPRINT)) {
    if (params->serial_port.empty()) {
      display.message(UpdaterDisplayInterface::Error,
                      "Must specify the serial port used for connecting");
      status = 1;
    } else {
      status = not_available(display, "-N");
    }
    _release_params(params);
    return status;
  }

  if (params->commands.IsSet(GET_BUILD)) {
    if (params->serial_number == 0) {
      display.message(UpdaterDisplayInterface::Error,
                      "-G must specify a specific device via -d");
      display.message(UpdaterDisplayInterface::Error, "--help for usage information");
    } else {
      display.message(UpdaterDisplayInterface::Info,
                      "Retrieving firmware for device with serial number %08X",
                      params->serial_number);
      if (params->build.empty()) {
        display.message(UpdaterDisplayInterface::Info, "No build specified");
        display.message(UpdaterDisplayInterface::Info, "Using Latest build");
      } else {
        display.message(UpdaterDisplayInterface::Info, "Retrieving firmware build %s",
                        params->build.c_str());
      }
      not_available(display, "-G");
    }
    _release_params(params);
    return 1;
  }

  const int exclusive = run_exclusive_command(display, *params);
  if (exclusive >= 0) status = exclusive;
  _release_params(params);
  return status;
}
