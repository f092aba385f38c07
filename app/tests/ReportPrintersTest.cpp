// The fixed console formats of the reports.
#include "ReportPrinters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "RecordingDisplay.h"

namespace {

using testsupport::RecordingDisplay;

// Only texts printed at the Info level are compared; anything shown at other levels is ignored.
std::vector<std::string> Printed(const RecordingDisplay& display) {
  return display.Texts(UpdaterDisplayInterface::Info);
}

// Module 6, router 2 and version 2.12.4 are fixed; the build is the largest 32-bit value, so the
// widest build number fills its column. The address text is parsed into spec.address by inet_pton.
DeviceInfo Device(linkType type, uint32_t serial, uint32_t model, const char* address = "0.0.0.0") {
  DeviceInfo d;
  d.spec.type = type;
  d.spec.serial_num = serial;
  d.spec.module = 6;
  d.spec.router = 2;
  d.spec.model = model;
  inet_pton(AF_INET, address, &d.spec.address);
  d.major = 2;
  d.minor = 12;
  d.patch = 4;
  d.build_number = 4294967295u;
  d.device_name = "Bench";
  return d;
}

// The input is unsorted: 1002 (2.10.0) must come before 1001 (2.9.10), and the entry whose version
// is not numeric comes last. Cells are cut to 15 characters, so "123456789012345678" shows as
// "123456789012345".
TEST(ReportPrinters, BuildListIsSortedNewestFirstInFixedColumns) {
  RecordingDisplay display;
  _display_builds(display, {{"1001", "2.9.10"}, {"1002", "2.10.0"}, {"123456789012345678", "development-snapshot"}},
                  0x40F5849A);
  EXPECT_EQ(Printed(display), (std::vector<std::string>{
                                  "Build List for device [40F5849A]:\n",
                                  "Build          \tVersion        ",
                                  "1002           \t2.10.0         ",
                                  "1001           \t2.9.10         ",
                                  "123456789012345\tdevelopment-sna",  // not a version: last
                              }));
}

TEST(ReportPrinters, EmptyBuildList) {
  RecordingDisplay display;
  // An empty list prints a single line, with the serial as eight hex digits, leading zeros
  // included.
  _display_builds(display, {}, 0x0000ABCD);
  EXPECT_EQ(Printed(display), std::vector<std::string>{"No builds found for device [0000ABCD]"});
}

// Cases: empty lists of both types (SERIAL shows "(Unknown)"); USB rows with an error row and an
// unknown model code 0x7F shown as "Unknown" with an empty name; TCPIP rows, which add a bracketed
// IP column.
TEST(ReportPrinters, DeviceListRows) {
  DeviceInfo failed = Device(USB, 0x11223344, 0x02);
  failed.error = aErrBusy;
  DeviceInfo unnamed = Device(USB, 0x0000BEEF, 0x7F);  // no model of that code
  unnamed.device_name.clear();
  const struct {
    std::vector<DeviceInfo> devices;
    linkType type;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, USB, {"Discovered Devices: (USB)", "    No devices found."}},
      {{}, SERIAL, {"Discovered Devices: (Unknown)", "    No devices found."}},
      {{Device(USB, 0x40F5849A, 0x0C), failed, unnamed},
       USB,
       {"Discovered Devices: (USB)",
        "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
        "    40F5849A  06       02      HS-CTL4        2.12.4 (4294967295)         Bench",
        "    11223344  [Error (" + std::to_string(aErrBusy) + "): Is someone else connected to this device?]",
        "    0000BEEF  06       02      Unknown        2.12.4 (4294967295)         "}},
      {{Device(TCPIP, 0x40F5849A, 0x0C, "192.168.1.20"), Device(TCPIP, 0x2181F0EE, 0x02, "10.1.255.7")},
       TCPIP,
       {"Discovered Devices: (TCPIP)",
        "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name",
        "    40F5849A  06       02      HS-CTL4        2.12.4 (4294967295)        [192.168.1.20]     Bench",
        "    2181F0EE  06       02      HS-HUB4        2.12.4 (4294967295)        [10.1.255.7]       Bench"}},
  };
  for (const auto& c : cases) {
    RecordingDisplay display;
    _display_device_list(display, c.devices, c.type);
    EXPECT_EQ(Printed(display), c.lines);
  }
}

TEST(ReportPrinters, FingerprintAndToken) {
  RecordingDisplay display;
  Fingerprint fingerprint;
  // Only words 0 and 3 are set; the expected "00000000" words show that the rest start at zero.
  fingerprint.words[0] = 0x0123ABCD;
  fingerprint.words[3] = 0xFFFFFFFF;
  _display_fingerprint(display, fingerprint);
  _display_jwt(display, "eyJhbGciOi.e30.c2ln");
  // An empty token still prints a line, an empty one.
  _display_jwt(display, "");
  EXPECT_EQ(Printed(display), (std::vector<std::string>{"[ 0123ABCD 00000000 00000000 FFFFFFFF ]",
                                                        "eyJhbGciOi.e30.c2ln", ""}));
}

}  // namespace
