// Arbitrary bytes in every outside field the tool prints (module names,
// BIRD fields, settings, cached builds, paths) through the table printers
// and the --json documents. Properties: no document fails to serialise as
// strict UTF-8; no table line carries invalid UTF-8 or a control byte
// other than a line feed or tab.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "JsonReports.h"
#include "ReportPrinters.h"
#include "UpdaterDisplayInterface.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  std::string Text() {
    const size_t length = size ? data[0] % 64 : 0;
    std::string text;
    for (size_t i = 1; i <= length && i < size; ++i) text += static_cast<char>(data[i]);
    const size_t used = std::min(size, length + 1);
    data += used;
    size -= used;
    return text;
  }
};

bool terminal_safe(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();  // strict: throws on invalid UTF-8
  } catch (...) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
  }
  return true;
}

class CheckingDisplay : public UpdaterDisplayInterface {
 public:
  void info_message(const char* text) override { check(text); }
  void error_message(const char* text) override { check(text); }
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}

 private:
  static void check(const char* text) {
    if (!terminal_safe(text)) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  CheckingDisplay display;

  DeviceInfo device;
  device.spec.type = TCPIP;
  device.device_name = in.Text();
  _display_device_list(display, {device}, TCPIP);

  BirdFileSummary summary;
  summary.path = in.Text();
  summary.defect = in.Text();
  summary.loaded = summary.has_info = true;
  summary.version = in.Text();
  summary.model = in.Text();
  _display_bird_summary(display, summary);

  Updater::StoredDevice stored;
  stored.directory = in.Text();
  stored.last_download = {in.Text(), in.Text()};
  stored.settings[in.Text()] = in.Text();
  stored.builds[in.Text()] = in.Text();
  _display_stored_device(display, stored);
  _display_builds(display, stored.builds, 1);

  for (const nlohmann::ordered_json& document :
       {DeviceListJson({device}, TCPIP, 0), BirdSummaryJson(summary), StoredDeviceJson(1, &stored),
        BuildListJson(stored.builds, 1)}) {
    try {
      (void)document.dump(2);  // the strict writer: throws on invalid UTF-8
    } catch (...) {
      abort();
    }
  }
  return 0;
}
