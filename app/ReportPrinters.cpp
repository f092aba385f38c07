#include "ReportPrinters.h"

#include "UpdateServerRequest.h"
#include "aDefs.h"

namespace {

// The compiler's date, "Mmm dd yyyy"; the year starts at offset 7.
constexpr const char* kBuildDate = __DATE__;
constexpr const char* kBuildYear = kBuildDate + 7;

const char* link_type_name(linkType type) {
  switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    default: return "Unknown";
  }
}

void print_device(UpdaterDisplayInterface& display, const DeviceInfo& d) {
  const linkSpec& s = d.spec;
  const char* model = aDefs_GetModelName(s.model);
  if (s.type == TCPIP && d.error == aErrNone) {
    const auto* ip = reinterpret_cast<const uint8_t*>(&s.address);
    char address[24];
    snprintf(address, sizeof address, "[%u.%u.%u.%u]", ip[0], ip[1], ip[2], ip[3]);
    display.message(UpdaterDisplayInterface::Info, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                    s.serial_num, s.module, s.router, model, d.major, d.minor, d.patch, d.build_number, address,
                    d.device_name.c_str());
  } else if (d.error != aErrNone) {
    display.message(UpdaterDisplayInterface::Info,
                    "    %08X  [Error (%d): Is someone else connected to this device?]", s.serial_num, d.error);
  } else {
    display.message(UpdaterDisplayInterface::Info, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                    s.serial_num, s.module, s.router, model, d.major, d.minor, d.patch, d.build_number,
                    d.device_name.c_str());
  }
}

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

void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     uint32_t serial) {
  if (builds.empty()) {
    display.message(UpdaterDisplayInterface::Info, "No builds found for device [%08X]", serial);
    return;
  }
  display.message(UpdaterDisplayInterface::Info, "Build List for device [%08X]:\n", serial);
  display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
    display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type) {
  display.message(UpdaterDisplayInterface::Info, "Discovered Devices: (%s)", link_type_name(type));
  if (devices.empty()) {
    display.message(UpdaterDisplayInterface::Info, "    No devices found.");
    return;
  }
  if (type == USB)
    display.message(UpdaterDisplayInterface::Info,
                    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  else
    display.message(UpdaterDisplayInterface::Info,
                    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
                    "Device Name");
  for (const DeviceInfo& device : devices) print_device(display, device);
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
  const uint32_t* w = fingerprint.words;
  display.message(UpdaterDisplayInterface::Info, "[ %08X %08X %08X %08X ]", w[0], w[1], w[2], w[3]);
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
  display.message(UpdaterDisplayInterface::Info, "%s", token.c_str());
}
