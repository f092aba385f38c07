/*
 * Builds the ordered JSON documents that `--json` prints: device lists, build lists, fingerprints,
 * file summaries and stored-device records. Each is assembled from small helpers in the anonymous
 * namespace. Text from outside passes through ValidUtf8Text before it enters a document. Many
 * absent values are written as explicit nulls rather than left out. Because the json type is
 * ordered, keys print in the order they are set here.
 */
#include "JsonReports.h"

#include <cstdio>

#include "PrintableText.h"
#include "UpdateServerRequest.h"
#include "aDefs.h"
#include "aSerialNumber.h"

using json = nlohmann::ordered_json;

namespace {

// isNETWORK is tested before the switch because it is a predicate, not a case label; a type it
// rejects that is neither USB nor TCPIP reads Unknown.
const char* transport_name(linkType type) {
  if (isNETWORK(type)) return "NETWORK";
  switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    default: return "Unknown";
  }
}

std::string ip_text(const linkSpec& spec) {
  const auto* ip = reinterpret_cast<const uint8_t*>(&spec.address);
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return text;
}

// Always eight zero-padded upper-case digits after 0x: 0x1000 prints as 0x00001000, ten characters
// plus the terminator.
std::string hex_word(uint32_t value) {
  char text[12];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// A device that reported an error gets only its serial number and the error object. A working one
// gets every field and an explicit null error, so a reader can test the error key in either case.
json device_json(const DeviceInfo& device) {
  const linkSpec& spec = device.spec;
  json entry = {{"serial_number", aSerialNumber_Text(spec.serial_num)}};
  if (device.error != aErrNone) {
    entry["error"] = {{"code", device.error}, {"text", aError_GetErrorText(device.error)}};
    if (!device.in_use_by.empty()) entry["error"]["in_use_by"] = ValidUtf8Text(device.in_use_by);
    return entry;
  }
  entry["module"] = spec.module;
  entry["router"] = spec.router;
  entry["model"] = aDefs_GetModelName(spec.model);
  entry["model_code"] = spec.model;
  // Major 2, minor 4, patch 11 give "2.4.11".
  entry["firmware_version"] =
      std::to_string(device.major) + "." + std::to_string(device.minor) + "." + std::to_string(device.patch);
  entry["build"] = device.build_number;
  // The key exists only for TCPIP and network links; USB entries have no ip_address at all.
  if (spec.type == TCPIP || isNETWORK(spec.type)) entry["ip_address"] = ip_text(spec);
  entry["name"] = ValidUtf8Text(device.device_name);
  entry["error"] = nullptr;
  return entry;
}

json builds_json(const std::map<std::string, std::string>& builds) {
  json list = json::array();
  // The order comes from SortBuildsByVersion, not from the map's key order.
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
    list.push_back({{"build", ValidUtf8Text(build)}, {"version", ValidUtf8Text(version)}});
  return list;
}

json recorded_json(const UpdaterStoreItem::RecordedFile& record) {
  // An empty file name means nothing was recorded; it is written as null, not as an object of
  // empty strings.
  if (record.file.empty()) return nullptr;
  return {{"file", ValidUtf8Text(record.file)}, {"date", ValidUtf8Text(record.date)}};
}

json block_json(const BirdFileSummary::Block& block) {
  json entry = {{"type", BirdBlockTypeName(block.type)}, {"type_code", block.type}, {"flags", block.flags},
                {"size", block.size}};
  // Only loader and firmware blocks get a hex address; every other block type gets null.
  const bool addressed = block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE;
  entry["address"] = addressed ? json(hex_word(block.address)) : json(nullptr);
  return entry;
}

}  // namespace

json DeviceListJson(const std::vector<DeviceInfo>& devices, linkType type, uint32_t router_serial) {
  json document = {{"transport", transport_name(type)}};
  document["router"] = router_serial ? json(aSerialNumber_Text(router_serial)) : json(nullptr);
  document["devices"] = json::array();
  for (const DeviceInfo& device : devices) document["devices"].push_back(device_json(device));
  return document;
}

json BuildListJson(const std::map<std::string, std::string>& builds, uint32_t serial) {
  return {{"serial_number", aSerialNumber_Text(serial)}, {"builds", builds_json(builds)}};
}

json FingerprintJson(const Fingerprint& fingerprint, uint8_t chip_family) {
  json words = json::array();
  for (uint32_t word : fingerprint.words) words.push_back(aSerialNumber_Text(word));
  // A chip family other than LPC or i.MX gives a null chip_family.
  const char* family = chip_family == Updater::kChipLpc ? "LPC" : chip_family == Updater::kChipImx ? "i.MX" : nullptr;
  return {{"fingerprint", words}, {"chip_family", family ? json(family) : json(nullptr)}};
}

json BirdSummaryJson(const BirdFileSummary& summary) {
  json document = {{"path", ValidUtf8Text(summary.path)}, {"sound", summary.Sound()}};
  // defect is null exactly when sound is true.
  document["defect"] = summary.Sound() ? json(nullptr) : json(ValidUtf8Text(summary.defect));
  document["header_valid"] = summary.header_valid;
  // A summary whose file was not loaded stops here, so the later keys are missing rather than
  // null.
  if (!summary.loaded) return document;
  // The major number sits in the high byte and the minor in the low: 0x0102 prints as "1.2".
  document["format_version"] = std::to_string(summary.format_version >> 8) + "." +
                               std::to_string(summary.format_version & 0xFFu);
  if (summary.has_info)
    document["info"] = {{"build", summary.build},
                        {"version", ValidUtf8Text(summary.version)},
                        {"serial_number", aSerialNumber_Text(summary.serial_number)},
                        {"model", ValidUtf8Text(summary.model)}};
  else
    document["info"] = nullptr;
  document["declared_block_count"] = summary.declared_block_count;
  document["blocks"] = json::array();
  for (const BirdFileSummary::Block& block : summary.blocks) document["blocks"].push_back(block_json(block));
  if (summary.serial_offsets)
    document["serial_offsets"] = {{"serial_number_address", hex_word(summary.serial_offsets->serial_number_address)},
                                  {"descriptor_address", hex_word(summary.serial_offsets->descriptor_address)}};
  else
    document["serial_offsets"] = nullptr;
  return document;
}

json StoredDeviceJson(uint32_t serial, const Updater::StoredDevice* device) {
  json document = {{"serial_number", aSerialNumber_Text(serial)}, {"stored", device != nullptr}};
  // No stored device: only serial_number and stored=false.
  if (!device) return document;
  document["directory"] = ValidUtf8Text(device->directory);
  document["last_download"] = recorded_json(device->last_download);
  document["last_transfer"] = recorded_json(device->last_transfer);
  json settings = json::object();
  // Keys pass through ValidUtf8Text as well as values.
  for (const auto& [key, value] : device->settings) settings[ValidUtf8Text(key)] = ValidUtf8Text(value);
  document["settings"] = settings;
  document["cached_builds"] = builds_json(device->builds);
  return document;
}

// Every outside text went in as valid UTF-8; should one slip through, it is
// escaped rather than left to end the program.
void PrintJson(const json& document) {
  // Indent of two spaces and no ASCII escaping, so valid UTF-8 prints as is; the replace handler
  // puts U+FFFD for invalid bytes where dump would otherwise throw.
  printf("%s\n", document.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}
