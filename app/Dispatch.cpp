/*
 * Runs one invocation. RunUpdater parses the command line, shows usage when no command is given,
 * makes the storage directory, builds the Updater and its link server access, then dispatches.
 * Runs over several modules go to RunModuleBatch. Otherwise -N and -G run first, in that order,
 * and then only the first exclusive command that is set, whose status replaces theirs. A process
 * started as one module of a batch reports its progress as lines and skips the module's current
 * build.
 */
#include "Dispatch.h"

#include <cstdlib>
#include <string>

#include "BuildPath.h"
#include "BirdFileSummary.h"
#include "CommandLine.h"
#include "JsonReports.h"
#include "LinkServerAccess.h"
#include "Log.h"
#include "ModuleBatch.h"
#include "ReportPrinters.h"
#include "Updater.h"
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
    // When the home directory cannot be read, this is only logged, and the caller returns 1 with
    // no message shown to the user.
    char home[2048];
    const aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
      return false;
    }
    base = BuildPath(home, ".tolvenar", nullptr);
  }
  *directory = BuildPath(base.c_str(), "updater", nullptr);
  // Makes sure the directory exists with mode 0755; failing that, an error names the path.
  if (aDirectory_Ensure(directory->c_str(), kStorageMode) != aErrNone) {
    display.message(UpdaterDisplayInterface::Error,
                    "Could not find updater directory at %s", directory->c_str());
    return false;
  }
  return true;
}

bool missing_serial(CLI_Display& display, const Parameters& params,
                    const char* message) {
  // Returns true, after the error and the usage, only when no serial number was given.
  if (params.serial_number != 0) return false;
  display.message(UpdaterDisplayInterface::Error, "%s", message);
  _display_usage(false, false);
  return true;
}

// -G: 0 when a build was fetched (its number becomes the build text, so a
// following -U updates with it), else 1. Needs a serial number.
int get_build(CLI_Display& display, Updater& updater, Parameters* params) {
  display.message(UpdaterDisplayInterface::Info,
                  "Retrieving firmware for device with serial number %08X", params->serial_number);
  if (params->build.empty()) {
    display.message(UpdaterDisplayInterface::Info, "No build specified");
    display.message(UpdaterDisplayInterface::Info, "Using Latest build");
  } else {
    display.message(UpdaterDisplayInterface::Info, "Retrieving firmware build %s", params->build.c_str());
  }
  // Download_Firmware returns 0 on failure. On success the build number is written back to
  // params->build, so update() later in this same run reads the fetched build and not the latest.
  const uint32_t build =
      updater.Download_Firmware(params->serial_number, params->build, params->override_checks, false);
  if (build == 0) return 1;
  params->build = std::to_string(build);
  return 0;
}

// -N: the chip's fingerprint through its boot loader on the serial port.
int fingerprint(CLI_Display& display, Updater& updater, const Parameters& params) {
  Fingerprint fingerprint;
  // Without -d, the chip is addressed as Updater::kDefaultLoaderSerial.
  const uint32_t serial = params.serial_number != 0 ? params.serial_number : Updater::kDefaultLoaderSerial;
  if (!updater.Get_Fingerprint(fingerprint, params.serial_port, serial, params.bird_file, params.baud_rate, true)) {
    // The "no response" error is left out when the failure was a refused permission.
    if (!updater.PermissionRefused()) display.message(UpdaterDisplayInterface::Error, "Got no response from chip");
    return 1;
  }
  if (params.json)
    PrintJson(FingerprintJson(fingerprint, updater.ChipFamily()));
  else
    _display_fingerprint(display, fingerprint);
  return 0;
}

void show_devices(CLI_Display& display, const Parameters& params, const std::vector<DeviceInfo>& devices,
                  linkType type) {
  if (params.json)
    PrintJson(DeviceListJson(devices, type, params.router_serial_number));
  else
    _display_device_list(display, devices, type);
}

void show_builds(CLI_Display& display, const Parameters& params, const Updater::BuildMap& builds) {
  if (params.json)
    PrintJson(BuildListJson(builds, params.serial_number));
  else
    _display_builds(display, builds, params.serial_number);
}

int discover(CLI_Display& display, Updater& updater, const Parameters& params) {
  // RECOVER is not a way to search, so with it, as with no -t at all, the transport is INVALID. A
  // router search passes INVALID on as it is, while a plain search lists USB instead.
  const linkType transport =
      params.transport_given && params.transport != kTransportRecover ? params.transport : INVALID;
  if (params.router_serial_number != 0) {
    display.message(UpdaterDisplayInterface::Info, "Searching for Helmspire Network devices connected to %08X",
                    params.router_serial_number);
    show_devices(display, params, updater.Discover_HSNetwork_Devices(params.router_serial_number, transport),
                 transport);
  } else {
    display.message(UpdaterDisplayInterface::Info, "Searching for Helmspire devices");
    const linkType listed = transport == INVALID ? USB : transport;
    show_devices(display, params, updater.Discover_Devices(listed), listed);
  }
  return 0;
}

// -I -d SERIAL: what the local store holds for the module.
int view_info(CLI_Display& display, Updater& updater, const Parameters& params) {
  const std::optional<Updater::StoredDevice> device = updater.Get_StoredDevice(params.serial_number);
  if (params.json)
    PrintJson(StoredDeviceJson(params.serial_number, device ? &*device : nullptr));
  else if (device)
    _display_stored_device(display, *device);
  else
    display.message(UpdaterDisplayInterface::Info, "No stored information for device [%08X]", params.serial_number);
  return 0;
}

// -C -f FILE: 0 for a file that can go to a chip, else 1 with the reason.
int check_bird_file(CLI_Display& display, const Parameters& params) {
  const BirdFileSummary summary = SummariseBirdFile(params.bird_file);
  if (params.json)
    PrintJson(BirdSummaryJson(summary));
  else
    _display_bird_summary(display, summary);
  if (!summary.Sound()) {
    display.message(UpdaterDisplayInterface::Error, "Bird file %s cannot be used: %s", summary.path.c_str(),
                    summary.defect.c_str());
    return 1;
  }
  display.message(UpdaterDisplayInterface::Info, "Bird file %s is sound", summary.path.c_str());
  return 0;
}

int update(CLI_Display& display, Updater& updater, const Parameters& params) {
  // The build text is empty or the decimal form of a 32-bit value.
  const uint32_t build = static_cast<uint32_t>(strtoul(params.build.c_str(), nullptr, 10));
  updater.Set_UEIBytes_Load(params.ueibytes_load);
  // Recovery goes through a serial port and does not need a serial number; every other update
  // needs one.
  if (params.transport == kTransportRecover) {
    if (params.serial_port.empty()) {
      display.message(UpdaterDisplayInterface::Error, "Must specify the serial port used for connecting");
      return 1;
    }
    return updater.Recover_Firmware(params.serial_port, build, params.baud_rate, params.serial_number,
                                    params.bird_file, params.override_checks)
               ? 0
               : 1;
  }
  if (params.serial_number == 0) {
    display.message(UpdaterDisplayInterface::Error, "Must specify the specific device to be updated");
    return 1;
  }
  return updater.Update_Firmware(params.serial_number, build, params.bird_file, params.module_address,
                                 params.router_serial_number, params.override_checks)
             ? 0
             : 1;
}

// Step 8: the first of the exclusive commands that is set, or -1 when none.
int run_exclusive_command(CLI_Display& display, Updater& updater, const Parameters& params) {
  // The order sets the precedence: with -D and -U both given, only discovery runs and its status
  // is returned.
  if (params.commands.IsSet(DISCOVER)) return discover(display, updater, params);
  if (params.commands.IsSet(UPDATE)) return update(display, updater, params);
  if (params.commands.IsSet(LIST_BUILDS)) {
    if (missing_serial(display, params, "Error must supply a serial number for the List Builds command"))
      return 1;
    // An empty list is an answer; a failed request is not.
    const std::optional<Updater::BuildMap> builds = updater.Get_BuildList(params.serial_number);
    // A failed request returns 1, but an empty list is still shown with status 0.
    if (!builds) return 1;
    show_builds(display, params, *builds);
    return 0;
  }
  if (params.commands.IsSet(LIST_LOCAL_BUILDS)) {
    if (missing_serial(display, params, "Error must supply a serial number for the List Local Builds command"))
      return 1;
    show_builds(display, params, updater.Get_BuildListLocal(params.serial_number));
    return 0;
  }
  if (params.commands.IsSet(GET_JWT)) {
    if (missing_serial(display, params, "Error must supply a serial number for the Get JWT command")) return 1;
    const std::optional<std::string> token = updater.Get_JWT(params.serial_number);
    if (!token) return 1;
    _display_jwt(display, *token);
    return 0;
  }
  // -I and -C need the module or the file they are about: without it there
  // is nothing to show, which a script must not take for success.
  if (params.commands.IsSet(VIEW_INFO)) {
    if (missing_serial(display, params, "Error must supply a serial number for the View Information command"))
      return 1;
    return view_info(display, updater, params);
  }
  if (params.commands.IsSet(CHECK_BIRDFILE)) {
    if (params.bird_file.empty()) {
      display.message(UpdaterDisplayInterface::Error, "Error must supply a bird file (-f) for the Check command");
      return 1;
    }
    return check_bird_file(display, params);
  }
  return -1;
}

// -d LIST or -d all: for -G and -U only, and for modules each updated with
// its own build, never one file for all.
int several_modules(CLI_Display& display, Updater& updater, const Parameters& params) {
  const uint32_t others = GET_BUILD | UPDATE;
  // The check passes only when the command bits include -G and -U, and no other bit of
  // kAnyCommandMask is set.
  if (!params.commands.IsSet(others) || params.commands.IsSet(kAnyCommandMask & ~others)) {
    display.message(UpdaterDisplayInterface::Error,
                    "Several serial numbers, or all, go with -G and -U only: give other commands one module");
    return 1;
  }
  if (params.transport_given && params.transport == kTransportRecover) {
    display.message(UpdaterDisplayInterface::Error, "Recovery takes one module at a time: give one serial number");
    return 1;
  }
  if (!params.bird_file.empty()) {
    display.message(UpdaterDisplayInterface::Error,
                    "A file given with -f is one module's: leave it out to update several modules");
    return 1;
  }
  return RunModuleBatch(display, updater, params);
}

}  // namespace

int RunUpdater(CLI_Display& display, int argc, char** argv, Parameters* params) {
  // A refused option ends the run before any storage or network work is done.
  if (_get_params(display, argc, argv, params) != 0) return fail_parse(display, params);
  // Set before the first message, so even the version banner goes to standard error and standard
  // output holds only the JSON.
  if (params->json) display.KeepStandardOutputForDocument();

  _display_app_version(display);
  // No command at all is treated like help: usage is shown with status 0.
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
  Updater updater(params->server_url.c_str(), storage_directory.c_str(), display);
  if (!SetUpLinkServerAccess(display, updater, *params)) {
    _release_params(params);
    return 1;
  }
  // Only whether the variable is present is checked. With it set, the module's own address is
  // taken from the environment when one is given for this serial number.
  if (getenv(kModuleOfBatchVariable)) {
    display.ReportProgressAsLines();
    updater.Set_SkipCurrentBuild(true);
    if (const std::optional<linkSpec> at = ModuleAtFromEnvironment(params->serial_number)) updater.Set_ModuleAt(*at);
  }
  // Checked before any single-module command, so -N or -G never run on a list of modules or on
  // "all".
  if (params->all_modules || !params->serial_list.empty()) {
    const int status = several_modules(display, updater, *params);
    _release_params(params);
    return status;
  }
  int status = 0;

  // status keeps only the result of the last step that ran, so a failed -N is overwritten if -G
  // later succeeds.
  if (params->commands.IsSet(GET_FINGERPRINT)) {
    if (params->serial_port.empty()) {
      display.message(UpdaterDisplayInterface::Error,
                      "Must specify the serial port used for connecting");
      _release_params(params);
      return 1;
    }
    status = fingerprint(display, updater, *params);
  }

  if (params->commands.IsSet(GET_BUILD)) {
    // -G checks its serial number here, before anything has been downloaded.
    if (params->serial_number == 0) {
      display.message(UpdaterDisplayInterface::Error, "-G must specify a specific device via -d");
      display.message(UpdaterDisplayInterface::Error, "--help for usage information");
      _release_params(params);
      return 1;
    }
    status = get_build(display, updater, params);
  }

  const int exclusive = run_exclusive_command(display, updater, *params);
  // A result of -1 means no exclusive command was set, so the status from -N or -G stands.
  if (exclusive >= 0) status = exclusive;
  _release_params(params);
  return status;
}
