#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BirdFileSummary.h"
#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "aLinkType.h"

// Fixed console formats of the front end; every line goes out as an Info
// message.
void _display_app_version(UpdaterDisplayInterface& display);
void _display_copyright(UpdaterDisplayInterface& display);
void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     uint32_t serial);
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);
// -C: what the file holds, as far as it could be read; a defect is left to
// the caller to report.
void _display_bird_summary(UpdaterDisplayInterface& display, const BirdFileSummary& summary);
// -I: a module's record in the local store.
void _display_stored_device(UpdaterDisplayInterface& display, const Updater::StoredDevice& device);
