// updater -I and the --json documents of -D, -B, -L and -I against a
// simulated module and our update server; runs inside its own network
// namespace.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "aError.h"
#include "UpdateFixture.h"

namespace {

using nlohmann::json;
using tooltest::Build;
using tooltest::kSerial;
using tooltest::Lines;
using tooltest::MakeBird;
using tooltest::UpdateTest;

// Parsing with exceptions turned off (third argument false) means malformed output comes back as a
// discarded value, so the test fails and prints the text instead of throwing out of the test body.
json Parse(const std::string& text) {
  json document = json::parse(text, nullptr, false);
  EXPECT_FALSE(document.is_discarded()) << text;
  return document;
}

// Fills a 256-byte buffer with printf formatting; snprintf cuts off longer rows, and a cut row
// then fails the comparison instead of overflowing.
std::string Format(const char* format, auto... values) {
  char line[256];
  snprintf(line, sizeof line, format, values...);
  return line;
}

TEST_F(UpdateTest, StoredInformationAfterADownloadAndATransfer) {
  AddTarget();
  PublishTwoBuilds();
  ASSERT_EQ(Run({"-G", "-d", "40F5849A", "-b", "1000"}).exit_code, 0);
  ASSERT_EQ(Run({"-G", "-U", "-d", "40F5849A"}).exit_code, 0);
  // The dates are read back from the stored settings so that the expected report lines and JSON
  // fields can contain them exactly.
  const std::string download_date = Setting("LAST_DOWNLOAD_DATE");
  const std::string transfer_date = Setting("LAST_TRANSFER_DATE");
  ASSERT_FALSE(download_date.empty());
  ASSERT_FALSE(transfer_date.empty());

  auto r = Run({"-I", "-d", "40F5849A"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "Stored information for device [40F5849A] in " + StoreDir(kSerial));
  EXPECT_EQ(lines[1], "  Last download:     1001.bird (" + download_date + ")");
  EXPECT_EQ(lines[2], "  Last transfer:     1001.bird (" + transfer_date + ")");
  EXPECT_TRUE(tooltest::Has(r.out, "    LATEST_TRANSFER=1001.bird")) << r.out;
  // Only the last three lines are taken as the build table, because the settings lines before them
  // vary; they are checked one by one with Has. Each cell is padded to 15 characters and the cells
  // are joined by a tab.
  const std::vector<std::string> builds(lines.end() - 3, lines.end());
  EXPECT_EQ(builds, (std::vector<std::string>{"    Build          \tVersion        ",
                                              "    1001           \t2.12.5         ",
                                              "    1000           \t2.12.4         "}))
      << r.out;

  // The JSON form holds the same facts: settings become an object keyed by setting name, and
  // cached builds are listed newest first, as in the table.
  r = Run({"-I", "-d", "40F5849A", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json document = Parse(r.out);
  EXPECT_EQ(document["serial_number"], "40F5849A");
  EXPECT_EQ(document["stored"], true);
  EXPECT_EQ(document["directory"], StoreDir(kSerial));
  EXPECT_EQ(document["last_download"], (json{{"file", "1001.bird"}, {"date", download_date}}));
  EXPECT_EQ(document["last_transfer"], (json{{"file", "1001.bird"}, {"date", transfer_date}}));
  EXPECT_EQ(document["settings"]["LATEST_DOWNLOAD"], "1001.bird");
  EXPECT_EQ(document["cached_builds"], (json::parse(R"([{"build":"1001","version":"2.12.5"},
                                                        {"build":"1000","version":"2.12.4"}])")));
}

// A serial with no store directory still exits 0 in both forms, and the document then carries only
// the serial and stored=false.
TEST_F(UpdateTest, StoredInformationOfAnUnknownModule) {
  auto r = Run({"-I", "-d", "11223344"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{"No stored information for device [11223344]"});
  r = Run({"-I", "-d", "11223344", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Parse(r.out), (json{{"serial_number", "11223344"}, {"stored", false}}));
  // Looking makes no entry.
  EXPECT_FALSE(std::filesystem::exists(StoreDir(0x11223344)));
}

// Every device of the document, put back through the table's row formats,
// gives the table's rows.
TEST_F(UpdateTest, DeviceListDocumentHoldsTheTablesFields) {
  // Three modules: the named target, a second model at address 8, and a copy of it (new serial,
  // address 10) that refuses connections, so that its row takes the error form.
  sim::ModuleConfig named;
  named.name = "Bench hub";
  named.build = 1000;
  AddTarget({}, named);
  sim::ModuleConfig other;
  other.serial = 0x2181F0EE;
  other.address = 8;
  other.model = 0x02;
  other.build = 900;
  AddModule(other);
  sim::Faults held;
  held.refuse_connections = true;
  other.serial = 0x11223344;
  other.address = 10;
  AddModule(other, held);

  const auto table = Run({"-D", "-t", "TCP"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  std::vector<std::string> rows = Lines(table.out);
  // Three lines come before the rows, leaving one row per module (6 − 3 = 3) once they are erased.
  ASSERT_EQ(rows.size(), 6u) << table.out;
  rows.erase(rows.begin(), rows.begin() + 3);

  const auto r = Run({"-D", "-t", "TCP", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Human messages go to standard error, leaving the document alone.
  EXPECT_NE(r.err.find("Searching for Helmspire devices"), std::string::npos) << r.err;
  const json document = Parse(r.out);
  EXPECT_EQ(document["transport"], "TCPIP");
  EXPECT_EQ(document["router"], nullptr);
  std::vector<std::string> rebuilt;
  for (const json& d : document["devices"]) {
    const std::string serial = d["serial_number"];
    // A refused module carries an error object; its text must match the library's text for its
    // code, and its row is rebuilt in the error format instead of the field format.
    if (!d["error"].is_null()) {
      EXPECT_EQ(d["error"]["text"], aError_GetErrorText(d["error"]["code"].get<int>()));
      rebuilt.push_back(Format("    %s  [Error (%d): Is someone else connected to this device?]", serial.c_str(),
                               d["error"]["code"].get<int>()));
      continue;
    }
    const std::string address = "[" + d["ip_address"].get<std::string>() + "]";
    int major = -1, minor = -1, patch = -1;
    // The version string is split back into three numbers because the row prints the major part
    // with width 3 ("%3d"), which a plain string copy would not reproduce.
    ASSERT_EQ(sscanf(d["firmware_version"].get<std::string>().c_str(), "%d.%d.%d", &major, &minor, &patch), 3);
    rebuilt.push_back(Format("    %s  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s", serial.c_str(),
                             d["module"].get<int>(), d["router"].get<int>(),
                             d["model"].get<std::string>().c_str(), major, minor, patch, d["build"].get<unsigned>(),
                             address.c_str(), d["name"].get<std::string>().c_str()));
  }
  // Sorting both lists means the comparison does not depend on the order the modules answered in
  // during the two separate runs.
  std::sort(rows.begin(), rows.end());
  std::sort(rebuilt.begin(), rebuilt.end());
  EXPECT_EQ(rebuilt, rows) << r.out;
}

// -B lists the server's builds newest first; -L lists the files in the device's store, including a
// non-.bird file, which gets an empty version.
TEST_F(UpdateTest, BuildListDocumentsHoldTheTablesRowsInOrder) {
  PublishTwoBuilds();
  StoreFile(kSerial, "1000.bird", MakeBird(Build("1000", "2.12.4", 0x10)));
  StoreFile(kSerial, "notes.txt", {'h', 'i'});
  const struct {
    const char* command;
    const char* builds;
  } cases[] = {
      {"-B", R"([{"build":"1001","version":"2.12.5"},{"build":"1000","version":"2.12.4"}])"},
      {"-L", R"([{"build":"1000","version":"2.12.4"},{"build":"notes.txt","version":""}])"},
  };
  for (const auto& c : cases) {
    const auto r = Run({c.command, "-d", "40F5849A", "--json"});
    ASSERT_EQ(r.exit_code, 0) << c.command << r.err;
    EXPECT_EQ(Parse(r.out), (json{{"serial_number", "40F5849A"}, {"builds", json::parse(c.builds)}})) << c.command;
  }
  // A failed request prints no document.
  const auto r = Run({"-B", "-d", "40F5849A", "--json"}, "http://127.0.0.1:9");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

}  // namespace
