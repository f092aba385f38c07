#include "ReportPrinters.h"

#include "PrintableText.h"
#include "UpdateServerRequest.h"
#include "aDefs.h"
#include "aDiscovery.h"

namespace {

// A field of a table from outside text: one line, nothing a terminal acts on.
std::string field(const std::string& text) { return TerminalText(text, TextLayout::kNone); }

// The compiler's date, "Mmm dd yyyy"; the year starts at offset 7.
constexpr const char* kBuildDate = __DATE__;
// Points into the __DATE__ literal itself without copying: in "Mmm dd yyyy" the month (3), a
// space, the day (2) and a space take 7 characters, so what is left is the four-digit year, ended
// by the literal's own terminator.
constexpr const char* kBuildYear = kBuildDate + 7;

// isNETWORK is tested before the switch, so a type it accepts reads NETWORK whatever case it would
// otherwise meet. Any type that is neither accepted there nor USB or TCPIP reads Unknown.
const char* link_type_name(linkType type) {
  if (isNETWORK(type)) return "NETWORK";
  switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    default: return "Unknown";
  }
}

// Picks one of five layouts, first match wins: answered over TCP/IP or a link server; busy with a
// named holder; failed through a link server; any other error; answered otherwise. The first
// branch needs aErrNone, so errors always fall through to a later branch. A busy error with an
// empty in_use_by reaches one of the two error rows instead.
void print_device(UpdaterDisplayInterface& display, const DeviceInfo& d) {
  const linkSpec& s = d.spec;
  const char* model = aDefs_GetModelName(s.model);
  // A module shared by a link server is shown at the server's address.
  if ((s.type == TCPIP || isNETWORK(s.type)) && d.error == aErrNone) {
    const auto* ip = reinterpret_cast<const uint8_t*>(&s.address);
    char address[24];
    snprintf(address, sizeof address, "[%u.%u.%u.%u]", ip[0], ip[1], ip[2], ip[3]);
    // The column widths line up with the non-USB header printed by _display_device_list, including
    // the bracketed address column.
    display.message(UpdaterDisplayInterface::Info, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                    s.serial_num, s.module, s.router, model, d.major, d.minor, d.patch, d.build_number, address,
                    field(d.device_name).c_str());
  } else if (d.error == aErrBusy && !d.in_use_by.empty()) {
    display.message(UpdaterDisplayInterface::Info, "    %08X  [In use by another process (%s)]", s.serial_num,
                    field(d.in_use_by).c_str());
  } else if (d.error != aErrNone && isNETWORK(s.type)) {
    // Through a link server, silence is how a server with keys refuses.
    char address[16];
    aDiscovery_ConvertIPv4Interface(s.address, address, sizeof address);
    display.message(UpdaterDisplayInterface::Info,
                    "    %08X  [Error (%d): no answer through the link server at %s:%u; a server with keys "
                    "answers only the clients it admits]",
                    s.serial_num, d.error, address, static_cast<unsigned>(s.port));
  } else if (d.error != aErrNone) {
    // Reached for any failure not caught above, including aErrBusy when no holder was named.
    display.message(UpdaterDisplayInterface::Info,
                    "    %08X  [Error (%d): Is someone else connected to this device?]", s.serial_num, d.error);
  } else {
    // This row has no address column; it matches the USB header.
    display.message(UpdaterDisplayInterface::Info, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                    s.serial_num, s.module, s.router, model, d.major, d.minor, d.patch, d.build_number,
                    field(d.device_name).c_str());
  }
}

}  // namespace

// The version text is a fixed literal and the date is the one the compiler saw, so the banner
// changes only on a rebuild.
void _display_app_version(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::Info, "%s (%s%s)", "Updater",
                  "Version: 2.12.0 ", kBuildDate);
}

void _display_copyright(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::Info,
                  "(Copyright (c) %s Tolvenar, Helmspire updater contributors)",
                  kBuildYear);
}

// With an empty map only the "No builds found" line appears and there is no header. %-15.15s both
// pads and cuts each cell at 15 characters, so a longer build or version is shown cut short.
void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     uint32_t serial) {
  if (builds.empty()) {
    display.message(UpdaterDisplayInterface::Info, "No builds found for device [%08X]", serial);
    return;
  }
  display.message(UpdaterDisplayInterface::Info, "Build List for device [%08X]:\n", serial);
  display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
    display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s", field(build).c_str(),
                    field(version).c_str());
}

// The header is chosen by type alone: USB gets no address column, and every other type, NETWORK
// and Unknown included, gets the [IP address] column. The rows are still laid out by print_device
// according to each device's own spec.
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

// Prints the first four words as eight hex digits each, so words must hold at least four entries.
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
  const uint32_t* w = fingerprint.words;
  display.message(UpdaterDisplayInterface::Info, "[ %08X %08X %08X %08X ]", w[0], w[1], w[2], w[3]);
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
  display.message(UpdaterDisplayInterface::Info, "%s", token.c_str());
}

namespace {

// Only loader and firmware blocks show an address. Every other type keeps the "-" the buffer
// starts with, which the JSON form gives as null. 16 bytes hold "0x" plus eight digits and a
// terminator.
void print_block(UpdaterDisplayInterface& display, const BirdFileSummary::Block& block) {
  const bool addressed = block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE;
  char address[16] = "-";
  if (addressed) snprintf(address, sizeof address, "0x%08X", block.address);
  display.message(UpdaterDisplayInterface::Info, "    %-15s %-6u %-12s %u", BirdBlockTypeName(block.type),
                  block.flags, address, block.size);
}

// An empty file name prints "none" and the date is then not shown; an empty date alone prints "no
// date".
void print_recorded(UpdaterDisplayInterface& display, const char* label,
                    const UpdaterStoreItem::RecordedFile& record) {
  if (record.file.empty())
    display.message(UpdaterDisplayInterface::Info, "  %-18s none", label);
  else
    display.message(UpdaterDisplayInterface::Info, "  %-18s %s (%s)", label, field(record.file).c_str(),
                    record.date.empty() ? "no date" : field(record.date).c_str());
}

}  // namespace

// When the file could not be loaded only the path line is printed, and the caller reports the
// defect. The format version packs the major number in the bits above the low byte and the minor
// number in the low byte: 0x0101 prints "1.1". Both the number of blocks read and the number
// declared are shown, so a difference between them can be seen.
void _display_bird_summary(UpdaterDisplayInterface& display, const BirdFileSummary& summary) {
  display.message(UpdaterDisplayInterface::Info, "BIRD file: %s", field(summary.path).c_str());
  if (!summary.loaded) return;
  display.message(UpdaterDisplayInterface::Info, "  Format version:   %u.%u", summary.format_version >> 8,
                  summary.format_version & 0xFFu);
  if (summary.has_info) {
    display.message(UpdaterDisplayInterface::Info, "  Build:            %u", summary.build);
    display.message(UpdaterDisplayInterface::Info, "  Version:          %s", field(summary.version).c_str());
    display.message(UpdaterDisplayInterface::Info, "  Serial number:    %08X", summary.serial_number);
    display.message(UpdaterDisplayInterface::Info, "  Model:            %s", field(summary.model).c_str());
  } else {
    display.message(UpdaterDisplayInterface::Info, "  Information:      none");
  }
  display.message(UpdaterDisplayInterface::Info, "  Blocks:           %zu (the file declares %u)",
                  summary.blocks.size(), summary.declared_block_count);
  display.message(UpdaterDisplayInterface::Info, "    %-15s %-6s %-12s %s", "Type", "Flags", "Address", "Size");
  for (const BirdFileSummary::Block& block : summary.blocks) print_block(display, block);
  // The offsets line appears only when the file carried a serial-offsets block.
  if (summary.serial_offsets)
    display.message(UpdaterDisplayInterface::Info,
                    "  Serial number offsets: serial number at 0x%08X, USB descriptor at 0x%08X",
                    summary.serial_offsets->serial_number_address, summary.serial_offsets->descriptor_address);
}

// Settings are printed in the container's own order, while cached builds are sorted by version. An
// empty cache prints a single "none" line and returns before the table header.
void _display_stored_device(UpdaterDisplayInterface& display, const Updater::StoredDevice& device) {
  display.message(UpdaterDisplayInterface::Info, "Stored information for device [%08X] in %s", device.serial,
                  field(device.directory).c_str());
  print_recorded(display, "Last download:", device.last_download);
  print_recorded(display, "Last transfer:", device.last_transfer);
  display.message(UpdaterDisplayInterface::Info, "  Settings:");
  for (const auto& [key, value] : device.settings)
    display.message(UpdaterDisplayInterface::Info, "    %s=%s", field(key).c_str(), field(value).c_str());
  if (device.builds.empty()) {
    display.message(UpdaterDisplayInterface::Info, "  Cached builds:    none");
    return;
  }
  display.message(UpdaterDisplayInterface::Info, "  Cached builds:");
  display.message(UpdaterDisplayInterface::Info, "    %-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(device.builds))
    display.message(UpdaterDisplayInterface::Info, "    %-15.15s\t%-15.15s", field(build).c_str(),
                    field(version).c_str());
}
