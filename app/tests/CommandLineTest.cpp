/*
 * Runs the command-line parser `_get_params` on word lists and checks three things: its return
 * value, the Parameters it fills, and the Error texts it sends to a recording display. Parse adds
 * a program path in front of the words, builds argv from pointers into them, and fails the test if
 * any Info text appears. Each Case row gives the words, the expected result and errors, and an
 * optional check built by small factories; the row's name becomes the gtest parameter name. The
 * fixture zeroes the global log package mask around each test, because -X writes that global while
 * parsing. Further tests cover the hex and decimal digit helpers, what parsing logs, and how
 * argv[0] becomes the application name.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Log.h"
#include "LogCapture.h"
#include "RecordingDisplay.h"

namespace {

using testsupport::RecordingDisplay;

// Everything one parse produced: the return value, the filled Parameters and the Error texts the
// display recorded.
struct ParseResult {
  int result;
  Parameters params;
  std::vector<std::string> errors;
};

// The words are taken by value so that argv can point into this copy's buffers; the vector must
// not change after argv is built, or those pointers dangle.
ParseResult Parse(std::vector<std::string> words) {
  // The parser reads argv[0] as the program path. Its last component, "updater", is what the
  // defaults row expects as application_name.
  words.insert(words.begin(), "/usr/local/bin/updater");
  std::vector<char*> argv;
  // Since C++17, std::string::data() returns a writable char*, which matches the parser's argv
  // type.
  for (std::string& word : words) argv.push_back(word.data());
  RecordingDisplay display;
  ParseResult parsed;
  // argc includes the added path, so the words {"-d", "0"} are passed as argc 3.
  parsed.result = _get_params(display, static_cast<int>(argv.size()), argv.data(),
                              &parsed.params);
  parsed.errors = display.Texts(UpdaterDisplayInterface::Error);
  // No row expects informational output, so any Info text fails the row that produced it.
  EXPECT_TRUE(display.Texts(UpdaterDisplayInterface::Info).empty());
  return parsed;
}

class CommandLineTest : public ::testing::Test {
 protected:
  // -X writes Log::package_bitmask during parsing, so each test starts from 0 and leaves 0 behind.
  void SetUp() override { Log::package_bitmask = 0; }
  void TearDown() override {
    Log::package_bitmask = 0;
    // Detaches any log output a test attached, so later tests do not write into it.
    Log::SetOutput(nullptr);
  }
};

// One row: `result` is the expected return value (0 or 1 here), `errors` is the exact Error list
// in order, and `check` may be empty.
struct Case {
  const char* name;
  std::vector<std::string> words;
  int result;
  std::vector<std::string> errors;
  std::function<void(const Parameters&)> check;
};

// Gives gtest the row's name for failure messages instead of a byte dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Combines the log-resetting fixture with the row parameter, so every row starts with a zero mask.
class ParseCase : public CommandLineTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ParseCase, ParsesAsExpected) {
  const Case& c = GetParam();
  const ParseResult parsed = Parse(c.words);
  EXPECT_EQ(parsed.result, c.result);
  EXPECT_EQ(parsed.errors, c.errors);
  // A row with no check is judged only on its result and its error list.
  if (c.check) c.check(parsed.params);
}

// Each factory returns a lambda that captures the expected value by copy, so it can be stored in a
// Case and run after parsing.
auto Serial(uint32_t expected) {
  return [expected](const Parameters& p) { EXPECT_EQ(p.serial_number, expected); };
}
auto Transport(linkType expected) {
  return [expected](const Parameters& p) {
    EXPECT_EQ(p.transport, expected);
    // transport_given is expected even when the value was refused; the lower-case and too-short
    // rows check INVALID together with given.
    EXPECT_TRUE(p.transport_given);
  };
}
auto UEIBytes(bool expected) {
  return [expected](const Parameters& p) { EXPECT_EQ(p.ueibytes_load, expected); };
}
auto Build(const char* expected) {
  // build is compared as text: "-b 00123" must store "123", so the parser keeps the number in
  // plain decimal form.
  return [expected](const Parameters& p) { EXPECT_EQ(p.build, expected); };
}
auto Commands(uint32_t set, uint32_t clear) {
  return [set, clear](const Parameters& p) {
    // Walks all 32 single bits: after 0x80000000 the shift gives 0 and the loop ends. A bit named
    // in both masks would be checked both ways and fail.
    for (uint32_t bit = 1; bit; bit <<= 1) {
      if (set & bit) {
        EXPECT_TRUE(p.commands.IsSet(bit)) << std::hex << bit;
      }
      if (clear & bit) {
        EXPECT_FALSE(p.commands.IsSet(bit)) << std::hex << bit;
      }
    }
  };
}

// Format of the serial-number error; BadSerial fills in the argument text as the parser echoes it.
const char* kBadSerial = "Invalid serial number obtained from argument [%s]";
std::string BadSerial(const char* text) {
  char line[128];
  // snprintf truncates to the 128-byte buffer, which is ample for the short arguments used here.
  snprintf(line, sizeof line, kBadSerial, text);
  return line;
}
const std::string kBadTransport =
    "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER";

// Serial rows: hex with or without 0x/0X, or attached with '=', parses to the same value. Zero,
// non-hex text, a bare "0x" (echoed as empty) and more than 32 bits are errors that leave 0. A
// missing argument, or one that starts with '-', leaves 0 without error and does not swallow the
// next option. Parsing continues after an error, so all failures are reported and later commands
// still apply.
INSTANTIATE_TEST_SUITE_P(
    Serials, ParseCase,
    ::testing::Values(
        Case{"hex_with_prefix", {"-d", "0x40F5849A"}, 0, {}, Serial(0x40F5849A)},
        Case{"lower_case", {"-d", "40f5849a"}, 0, {}, Serial(0x40F5849A)},
        Case{"upper_prefix", {"-d", "0X40F5849A"}, 0, {}, Serial(0x40F5849A)},
        Case{"attached", {"-d=40F5849A"}, 0, {}, Serial(0x40F5849A)},
        Case{"not_hex", {"-d", "40F5849G"}, 1, {BadSerial("40F5849G")}, Serial(0)},
        Case{"zero", {"-d", "0"}, 1, {BadSerial("0")}, Serial(0)},
        Case{"prefix_only_shown_without_it", {"-d", "0x"}, 1, {BadSerial("")}, Serial(0)},
        Case{"wider_than_32_bits", {"-d", "140F5849A"}, 1, {BadSerial("140F5849A")}, Serial(0)},
        Case{"missing_argument_ignored", {"-d"}, 0, {}, Serial(0)},
        Case{"next_option_not_swallowed", {"-d", "-U"}, 0, {},
             [](const Parameters& p) {
               EXPECT_EQ(p.serial_number, 0u);
               EXPECT_TRUE(p.commands.IsSet(UPDATE));
             }},
        Case{"router", {"-r", "0xD272031D"}, 0, {},
             [](const Parameters& p) { EXPECT_EQ(p.router_serial_number, 0xD272031Du); }},
        Case{"bad_router", {"-r", "zz"}, 1,
             {"Invalid router serial number obtained from argument [zz]"}, nullptr},
        Case{"several_failures_all_reported", {"-d", "x", "-r", "0", "-D"}, 1,
             {BadSerial("x"), "Invalid router serial number obtained from argument [0]"},
             Commands(DISCOVER, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// Option rows: words are not bundled, "-B=x" sets no command, plain words and unknown options are
// skipped, and options are case sensitive. -O and -OVER both select override, so a leading part of
// an option's name selects it, while a lone "-" selects no command. An unhandled command returns
// 1, but later options still apply. -h stops parsing, so errors after it are never raised; help
// after an error returns 0 but keeps that error.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseCase,
    ::testing::Values(
        Case{"unknown_option_ignored", {"-q", "-U"}, 0, {}, Commands(UPDATE, 0)},
        Case{"no_clumping", {"-DU"}, 0, {}, Commands(0, DISCOVER | UPDATE)},
        Case{"attached_argument_to_flag_is_error", {"-B=x"}, 0, {}, Commands(0, LIST_BUILDS)},
        Case{"plain_words_skipped", {"hello", "-L"}, 0, {}, Commands(LIST_LOCAL_BUILDS, 0)},
        Case{"prefix_selects_override", {"-O"}, 0, {},
             [](const Parameters& p) { EXPECT_TRUE(p.override_checks); }},
        Case{"longer_prefix_selects_override", {"-OVER"}, 0, {},
             [](const Parameters& p) { EXPECT_TRUE(p.override_checks); }},
        Case{"lone_hyphen_is_ambiguous", {"-"}, 0, {}, Commands(0, kAnyCommandMask)},
        Case{"case_sensitive", {"-u"}, 0, {},
             [](const Parameters& p) { EXPECT_EQ(p.server_url, kDefaultUpdateServerUrl); }},
        Case{"unhandled_command", {"-Y", "-D"}, 1, {"Unhandled command: [-Y]"},
             Commands(DISCOVER, 0)},
        Case{"help_stops_parsing", {"-h", "-Y", "-d", "0"}, 0, {},
             [](const Parameters& p) {
               EXPECT_TRUE(p.help);
               EXPECT_TRUE(p.commands.IsSet(HELP));
             }},
        Case{"help_after_failure_succeeds", {"-Y", "-H"}, 0, {"Unhandled command: [-Y]"},
             [](const Parameters& p) { EXPECT_TRUE(p.help); }},
        Case{"long_help_prefix", {"--he"}, 0, {},
             [](const Parameters& p) { EXPECT_TRUE(p.help); }},
        Case{"all_commands", {"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J", "-Z", "x"},
             0, {},
             Commands(LIST_BUILDS | LIST_LOCAL_BUILDS | DISCOVER | GET_BUILD | VIEW_INFO |
                          UPDATE | GET_FINGERPRINT | CHECK_BIRDFILE | GET_JWT | RESERVED,
                      HELP)},
        Case{"strings",
             {"-s", "/dev/ttyS0", "-f", "a.bird", "-i", "/tmp/x", "-u", "http://127.0.0.1:9/cgi/u",
              "-l", "msg", "-k", "log.txt", "-e", "-n"},
             0, {},
             [](const Parameters& p) {
               EXPECT_EQ(p.serial_port, "/dev/ttyS0");
               EXPECT_EQ(p.bird_file, "a.bird");
               EXPECT_EQ(p.storage_directory, "/tmp/x");
               EXPECT_EQ(p.server_url, "http://127.0.0.1:9/cgi/u");
               EXPECT_EQ(p.history_message, "msg");
               EXPECT_EQ(p.log_file, "log.txt");
               EXPECT_TRUE(p.echo);
               EXPECT_TRUE(p.n_flag);
             }},
        Case{"defaults", {}, 0, {},
             [](const Parameters& p) {
               EXPECT_EQ(p.application_name, "updater");
               EXPECT_EQ(p.transport, USB);
               EXPECT_FALSE(p.transport_given);
               EXPECT_EQ(p.baud_rate, 115200u);
               EXPECT_EQ(p.log_file, "Updater.log");
               EXPECT_TRUE(p.ueibytes_load);
               EXPECT_TRUE(p.build.empty());
               // Only the last six characters of the default server URL are checked.
               EXPECT_EQ(p.server_url.substr(p.server_url.size() - 6), "/cgi/u");
             }}),
    [](const auto& info) { return std::string(info.param.name); });

// Value rows: transport names must match exactly in case; TCP, TCPIP and TCPX all mean TCPIP. -m
// is true when its text starts with "1" or "true". -b takes only plain decimal from 1 to
// 4294967295, stored without leading zeros. -o takes only listed rates from 2400 to 230400; any
// refusal leaves 115200.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseCase,
    ::testing::Values(
        Case{"transport_usb", {"-t", "USB"}, 0, {}, Transport(USB)},
        Case{"transport_tcp", {"-t", "TCP"}, 0, {}, Transport(TCPIP)},
        Case{"transport_tcpip", {"-t", "TCPIP"}, 0, {}, Transport(TCPIP)},
        Case{"transport_tcpx", {"-t", "TCPX"}, 0, {}, Transport(TCPIP)},
        Case{"transport_recover", {"-t", "RECOVER"}, 0, {}, Transport(kTransportRecover)},
        Case{"transport_network", {"-t", "NETWORK"}, 0, {}, Transport(NETWORK)},
        Case{"transport_network_lower_case", {"-t", "network"}, 1,
             {"Invalid transport type:[network]\nMust be one of the following: USB, TCPIP, RECOVER"},
             Transport(INVALID)},
        Case{"transport_lower_case", {"-t", "tcp"}, 1, {kBadTransport}, Transport(INVALID)},
        Case{"transport_too_short", {"-t", "US"}, 1,
             {"Invalid transport type:[US]\nMust be one of the following: USB, TCPIP, RECOVER"},
             Transport(INVALID)},
        Case{"link_server_keys", {"--server-cert", "servers", "--client-cert", "station"}, 0, {},
             [](const Parameters& p) {
               EXPECT_EQ(p.server_certificate, "servers");
               EXPECT_EQ(p.client_certificate, "station");
             }},
        Case{"ueibytes_zero", {"-m", "0"}, 0, {}, UEIBytes(false)},
        Case{"ueibytes_yes", {"-m", "yes"}, 0, {}, UEIBytes(false)},
        Case{"ueibytes_one", {"-m", "1"}, 0, {}, UEIBytes(true)},
        Case{"ueibytes_true", {"-m", "true"}, 0, {}, UEIBytes(true)},
        Case{"ueibytes_begins_with_one", {"-m", "10"}, 0, {}, UEIBytes(true)},
        Case{"ueibytes_begins_with_true", {"-m", "truely"}, 0, {}, UEIBytes(true)},
        Case{"build_numeric", {"-b", "00123"}, 0, {}, Build("123")},
        // Anything but a plain positive decimal is refused: it used to read
        // as 0, which means "the latest build".
        Case{"build_not_numeric", {"-b", "abc"}, 1, {"Invalid build number obtained from argument [abc]"}, Build("")},
        Case{"build_with_a_tail", {"-b", "1000x"}, 1, {"Invalid build number obtained from argument [1000x]"},
             Build("")},
        Case{"build_zero", {"-b", "0"}, 1, {"Invalid build number obtained from argument [0]"}, Build("")},
        Case{"build_too_wide", {"-b", "4294967296"}, 1, {"Invalid build number obtained from argument [4294967296]"},
             Build("")},
        Case{"build_max", {"-b", "4294967295"}, 0, {}, Build("4294967295")},
        Case{"baud", {"-o", "9600"}, 0, {},
             [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 9600u); }},
        Case{"baud_not_numeric", {"-o", "fast"}, 1, {"Invalid baud rate obtained from argument [fast]"},
             [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 115200u); }},
        Case{"baud_zero", {"-o", "0"}, 1, {"Invalid baud rate obtained from argument [0]"},
             [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 115200u); }},
        Case{"baud_above_the_fastest", {"-o", "460800"}, 1, {"Invalid baud rate obtained from argument [460800]"},
             [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 115200u); }},
        // Rates outside the table were once moved to a neighbour in silence.
        Case{"baud_below_the_slowest", {"-o", "300"}, 1, {"Invalid baud rate obtained from argument [300]"},
             [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 115200u); }},
        Case{"baud_between_rates", {"-o", "100000"}, 1, {"Invalid baud rate obtained from argument [100000]"},
             [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 115200u); }},
        Case{"baud_negative", {"-o", "-5"}, 1, {"Invalid baud rate obtained from argument [-5]"},
             [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 115200u); }},
        Case{"baud_slowest", {"-o", "2400"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 2400u); }},
        Case{"baud_fastest", {"-o", "230400"}, 0, {},
             [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 230400u); }},
        Case{"log_mask_hex", {"-X", "0x400"}, 0, {},
             [](const Parameters& p) {
               EXPECT_EQ(p.log_mask, 0x400u);
               EXPECT_TRUE(p.log_mask_given);
               // The mask reaches the global log during parsing, not only Parameters.
               EXPECT_EQ(Log::package_bitmask, 0x400u);
             }},
        Case{"log_mask_decimal", {"-X", "1024"}, 0, {},
             [](const Parameters&) { EXPECT_EQ(Log::package_bitmask, 0x400u); }},
        Case{"log_mask_leftover", {"-X", "12z"}, 0,
             {"Invalid format for \"-X\" parameter, unprocessed characters [z]"},
             [](const Parameters& p) {
               // Leftover characters are reported but still return 0; the mask counts as given,
               // yet the global stays 0.
               EXPECT_TRUE(p.log_mask_given);
               EXPECT_EQ(Log::package_bitmask, 0u);
             }}),
    [](const auto& info) { return std::string(info.param.name); });

// From the table: both helpers return 0 on empty text, a leading space or sign, and anything over
// 32 bits. Hex takes up to FFFFFFFF, so "100000000" gives 0 as hex but 100000000 as decimal.
// Decimal refuses letters, so "1A2b" gives 0.
TEST(DigitArgs, HexAndDecimal) {
  struct {
    const char* text;
    uint32_t hex;
    uint32_t dec;
  } const cases[] = {
      {"", 0, 0},           {"0", 0, 0},         {"1A2b", 0x1A2B, 0},  {"1234", 0x1234, 1234},
      {"FFFFFFFF", 0xFFFFFFFF, 0}, {"100000000", 0, 100000000}, {"4294967296", 0, 0},
      {" 12", 0, 0},        {"-1", 0, 0},        {"+5", 0, 0},
  };
  for (const auto& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(_get_hex_arg(c.text, &end), c.hex) << c.text;
    EXPECT_EQ(_get_int_arg(c.text, &end), c.dec) << c.text;
  }
  char* end = nullptr;
  // With a null end pointer the hex helper returns 0 even for valid digits; with a pointer it
  // stores where reading stopped, here past all four characters.
  EXPECT_EQ(_get_hex_arg("12ab", nullptr), 0u);
  const char* text = "12ab";
  EXPECT_EQ(_get_hex_arg(text, &end), 0x12ABu);
  EXPECT_EQ(end, text + 4);
}

// Captures the log text written while the parse runs.
class LoggedParse : public CommandLineTest {
 protected:
  std::string Logged() { return log_.Text(); }
  testsupport::LogCapture log_{0};
};

TEST_F(LoggedParse, MaskTakesEffectForTheRestOfTheParse) {
  Parse({"-d", "0x10", "-X", "1", "-r", "0x20"});
  // "-X 1" takes effect only for the words after it: the -r prefix notice is logged, while the
  // earlier -d's prefix is not.
  EXPECT_EQ(Logged(), "Discarding '0x' router serial number prefix\n");
}

// With mask 0x10000 the parser logs the application name and then every argv word, each on its own
// tab-indented line.
TEST_F(LoggedParse, ApplicationParametersLoggedUnderApp) {
  Parse({"-X", "0x10000", "-D"});
  EXPECT_EQ(Logged(),
            "\nApplication parameters:[updater]\n\t[/usr/local/bin/updater]\n"
            "\t[-X]\n\t[0x10000]\n\t[-D]\n");
}

TEST_F(LoggedParse, NothingLoggedWhenHelpEndsTheParse) {
  Parse({"-X", "0x10000", "-h"});
  // -h ends the parse before the parameter listing is written, so nothing is logged even with the
  // mask set.
  EXPECT_EQ(Logged(), "");
}

// The name is what follows the last '/' or '\\'; a path ending in a separator gives an empty name.
TEST(ApplicationName, LastComponentOfEitherSeparator) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {{"updater", "updater"}, {"/a/b/up", "up"}, {"C:\\x\\up.exe", "up.exe"},
               {"dir/", ""}};
  for (const auto& c : cases) {
    std::string path = c.path;
    // argc 1: only the program path, so only the name is derived.
    char* argv[] = {path.data()};
    RecordingDisplay display;
    Parameters params;
    _get_params(display, 1, argv, &params);
    EXPECT_EQ(params.application_name, c.name) << c.path;
  }
}

}  // namespace
