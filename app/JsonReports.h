#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BirdFileSummary.h"
#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "Updater.h"
#include "aLinkType.h"

// The documents `--json` prints in place of the tables, with the tables'
// fields. Serial numbers stay the 8-digit hexadecimal text the tables and
// the -d option use.
nlohmann::ordered_json DeviceListJson(const std::vector<DeviceInfo>& devices, linkType type, uint32_t router_serial);
nlohmann::ordered_json BuildListJson(const std::map<std::string, std::string>& builds, uint32_t serial);
nlohmann::ordered_json FingerprintJson(const Fingerprint& fingerprint, uint8_t chip_family);
nlohmann::ordered_json BirdSummaryJson(const BirdFileSummary& summary);
// `device` null: the store holds nothing for the module.
nlohmann::ordered_json StoredDeviceJson(uint32_t serial, const Updater::StoredDevice* device);

// Writes the document and a line feed to standard output.
void PrintJson(const nlohmann::ordered_json& document);
