/*
 * Turns argv into Parameters. An OptionParser walks argv against kOptionTable, and apply_option
 * carries out the action of each matched row. Its helpers check serial numbers, decimals,
 * transports and baud rates, and report a refused value through the display. A refused value makes
 * the result 1, but parsing goes on, so every bad option is reported in one run; a help option
 * stops the parse at once. Command options get their bit by looking up their text in kCommandBits,
 * so a new command needs a row in both tables.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "OptionParser.h"

namespace {

// The upper limit for -j, the number of modules at once.
constexpr uint32_t kMostJobs = 64;
// The rates a serial port and the LPC boot ROM both take.
constexpr uint32_t kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Each row's action is cast back to this enum in apply_option's switch, so the rows and the switch
// cases must stay in step.
enum Action {
  kHelp,
  kCommand,  // the row's bit is in the command table below
  kOverride,
  kUnhandled,
  kNFlag,
  kLogMask,
  kReserved,
  kUEIBytes,
  kStorageDirectory,
  kBuild,
  kSerial,
  kTransport,
  kBirdFile,
  kRouter,
  kSerialPort,
  kBaudRate,
  kEcho,
  kHistory,
  kLogFile,
  kServerUrl,
  kJson,
  kJobs,
  kServerCertificate,
  kClientCertificate,
};

// Each row gives the kind of option, its exact text, whether it takes an argument, and its action.
// "-h", "-H" and "--help" are separate rows that lead to the same action.
constexpr OptionRow kOptionTable[] = {
    {OPTION_COMMAND, "-B", ArgKind::None, kCommand},
    {OPTION_COMMAND, "-L", ArgKind::None, kCommand},
    {OPTION_COMMAND, "-D", ArgKind::None, kCommand},
    {OPTION_COMMAND, "-G", ArgKind::None, kCommand},
    {OPTION_COMMAND, "-I", ArgKind::None, kCommand},
    {OPTION_COMMAND, "-U", ArgKind::None, kCommand},
    {OPTION_COMMAND, "-OVERRIDE", ArgKind::None, kOverride},
    {OPTION_COMMAND, "-N", ArgKind::None, kCommand},
    {OPTION_COMMAND, "-Y", ArgKind::None, kUnhandled},
    {OPTION_COMMAND, "-C", ArgKind::None, kCommand},
    {OPTION_COMMAND, "-J", ArgKind::None, kCommand},
    {OPTION_HELP, "-h", ArgKind::None, kHelp},
    {OPTION_HELP, "-H", ArgKind::None, kHelp},
    {OPTION_PARAMETER, "-n", ArgKind::None, kNFlag},
    {OPTION_PARAMETER, "-X", ArgKind::Required, kLogMask},
    {OPTION_PARAMETER, "-Z", ArgKind::Required, kReserved},
    {OPTION_PARAMETER, "-m", ArgKind::Required, kUEIBytes},
    {OPTION_PARAMETER, "-i", ArgKind::Required, kStorageDirectory},
    {OPTION_PARAMETER, "-b", ArgKind::Required, kBuild},
    {OPTION_PARAMETER, "-d", ArgKind::Required, kSerial},
    {OPTION_PARAMETER, "-j", ArgKind::Required, kJobs},
    {OPTION_PARAMETER, "-t", ArgKind::Required, kTransport},
    {OPTION_PARAMETER, "-f", ArgKind::Required, kBirdFile},
    {OPTION_PARAMETER, "-r", ArgKind::Required, kRouter},
    {OPTION_PARAMETER, "-s", ArgKind::Required, kSerialPort},
    {OPTION_PARAMETER, "-o", ArgKind::Required, kBaudRate},
    {OPTION_PARAMETER, "-e", ArgKind::None, kEcho},
    {OPTION_PARAMETER, "-l", ArgKind::Required, kHistory},
    {OPTION_PARAMETER, "-k", ArgKind::Required, kLogFile},
    {OPTION_PARAMETER, "-u", ArgKind::Required, kServerUrl},
    {OPTION_HELP, "--help", ArgKind::None, kHelp},
    {OPTION_PARAMETER, "--json", ArgKind::None, kJson},
    {OPTION_PARAMETER, "--server-cert", ArgKind::Required, kServerCertificate},
    {OPTION_PARAMETER, "--client-cert", ArgKind::Required, kClientCertificate},
};

struct CommandOption {
  const char* text;
  COMMANDS bit;
};
constexpr CommandOption kCommandBits[] = {
    {"-B", LIST_BUILDS}, {"-L", LIST_LOCAL_BUILDS}, {"-D", DISCOVER},
    {"-G", GET_BUILD},   {"-I", VIEW_INFO},         {"-U", UPDATE},
    {"-N", GET_FINGERPRINT}, {"-C", CHECK_BIRDFILE}, {"-J", GET_JWT},
};

// Finds a command row's bit by its text. A row with no entry in kCommandBits yields 0, so nothing
// is set for it.
COMMANDS command_bit(const OptionRow& row) {
  for (const CommandOption& option : kCommandBits)
    if (strcmp(option.text, row.text) == 0) return option.bit;
  return static_cast<COMMANDS>(0);
}

// Before strtoull runs, the whole text must be made of the alphabet's characters. This refuses a
// sign, spaces or a "0x" that strtoull would accept. For example, in hex "1A" gives 26 and "1G"
// gives 0, and "100000000" is wider than 32 bits, so it gives 0.
uint32_t digits_arg(const char* text, char** end, const char* alphabet,
                    int base) {
  if (!end || !text) return 0;
  *end = const_cast<char*>(text);
  if (!*text || text[strspn(text, alphabet)] != '\0') return 0;
  errno = 0;
  const unsigned long long value = strtoull(text, end, base);
  // A value that does not fit is refused rather than silently cut to its low
  // 32 bits, which would name some other device.
  if (errno == ERANGE || value > UINT32_MAX) return 0;
  return static_cast<uint32_t>(value);
}

// Strips a leading "0x" or "0X", so "0x1A2B" becomes "1A2B", and logs the given line when it does.
const char* without_hex_prefix(const char* text, const char* log_line) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    Log::log(DEBUG_Updater, "%s", log_line);
    return text + 2;
  }
  return text;
}

// Serial numbers of devices and routers: hexadecimal, "0x" optional, never 0.
bool parse_serial(UpdaterDisplayInterface& display, const char* argument,
                  const char* prefix_log, const char* error_format,
                  uint32_t* serial) {
  // A serial number of 0 is both the refusal value and not allowed as a serial. So an empty,
  // non-hex or too wide text, or "0" itself, all end in the error, which shows the text without
  // its prefix.
  const char* digits = without_hex_prefix(argument, prefix_log);
  char* end = nullptr;
  *serial = _get_hex_arg(digits, &end);
  if (*serial != 0) return true;
  display.message(UpdaterDisplayInterface::Error, error_format, digits);
  return false;
}

// A plain decimal number from 1 to `highest`. Anything else would quietly
// become 0, which means "the latest build" or an unusable baud rate.
bool parse_decimal(UpdaterDisplayInterface& display, const char* argument, uint32_t highest,
                   const char* error_format, uint32_t* value) {
  char* end = nullptr;
  // Non-digit text already comes back as 0, so one test covers it. With highest 64, "0", "65" and
  // "6x" are all refused.
  const uint32_t parsed = _get_int_arg(argument, &end);
  if (parsed != 0 && parsed <= highest) {
    *value = parsed;
    return true;
  }
  display.message(UpdaterDisplayInterface::Error, error_format, argument);
  return false;
}

// One of the rates in the table, exactly: any other would be moved to a
// neighbour without a word.
bool parse_baud_rate(UpdaterDisplayInterface& display, const char* argument, uint32_t* rate) {
  for (uint32_t known : kBaudRates) {
    // The text must match exactly, so "9600" is accepted, but "09600" or "9600 " is not.
    if (std::to_string(known) != argument) continue;
    *rate = known;
    return true;
  }
  display.message(UpdaterDisplayInterface::Error, "Invalid baud rate obtained from argument [%s]", argument);
  return false;
}

// One serial number as ever; "all"; or several, separated by commas.
bool parse_modules(UpdaterDisplayInterface& display, const char* argument, Parameters* params) {
  // Clears any earlier list and the "all" flag, so a later -d replaces an earlier one.
  params->serial_list.clear();
  params->all_modules = strcmp(argument, "all") == 0;
  if (params->all_modules) return true;
  if (!strchr(argument, ',')) {
    return parse_serial(display, argument, "Discarding '0x' serial number prefix\n",
                        "Invalid serial number obtained from argument [%s]", &params->serial_number);
  }
  std::string list = argument;
  // The test start <= size lets a trailing comma yield one last empty part, which parse_serial
  // refuses. For example, "1A,2B,1A" gives [0x1A, 0x2B]: later duplicates are dropped and the
  // first order is kept.
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(',', start), list.size());
    const std::string part = list.substr(start, end - start);
    uint32_t serial = 0;
    if (!parse_serial(display, part.c_str(), "Discarding '0x' serial number prefix\n",
                      "Invalid serial number obtained from argument [%s]", &serial))
      return false;
    if (std::find(params->serial_list.begin(), params->serial_list.end(), serial) == params->serial_list.end())
      params->serial_list.push_back(serial);
    start = end + 1;
  }
  return true;
}

bool parse_transport(UpdaterDisplayInterface& display, const char* argument,
                     Parameters* params) {
  params->transport_given = true;
  // Only the prefix is compared, so "TCP" and "TCPIP" both select TCPIP and "USB2" selects USB.
  // transport_given is already set when a text is refused.
  if (strncmp(argument, "USB", 3) == 0) {
    params->transport = USB;
  } else if (strncmp(argument, "TCP", 3) == 0) {
    params->transport = TCPIP;
  } else if (strncmp(argument, "RECOVER", 7) == 0) {
    params->transport = kTransportRecover;
  } else if (strncmp(argument, "NETWORK", 7) == 0) {
    params->transport = NETWORK;
  } else {
    display.message(UpdaterDisplayInterface::Error,
                    "Invalid transport type:[%s]\nMust be one of the following: "
                    "USB, TCPIP, RECOVER",
                    argument);
    params->transport = INVALID;
    return false;
  }
  return true;
}

void parse_log_mask(UpdaterDisplayInterface& display, const OptionMatch& match,
                    Parameters* params) {
  const char* argument = match.argument;
  params->log_mask_given = true;
  // Base 16 only when the text starts with 0x; otherwise decimal, so "010" is ten.
  const bool hex = argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X');
  char* rest = nullptr;
  params->log_mask = static_cast<uint32_t>(strtoul(argument, &rest, hex ? 16 : 10));
  // When characters remain after the number, an error is shown and the mask is not activated,
  // though apply_option still returns true for it.
  if (*rest != '\0') {
    display.message(UpdaterDisplayInterface::Error,
                    "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                    match.text.c_str(), rest);
    return;
  }
  // Active at once, so the rest of the parse already logs under it.
  Log::ActivatePackage(params->log_mask);
}

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Applies one option; false when its value was refused.
bool apply_option(UpdaterDisplayInterface& display, const OptionMatch& match,
                  Parameters* params) {
  const char* argument = match.argument;
  switch (static_cast<Action>(match.row->action)) {
    case kHelp:  // handled by the caller
      return true;
    case kCommand:
      params->commands.Set(command_bit(*match.row));
      return true;
    case kOverride:
      params->override_checks = true;
      return true;
    case kUnhandled:
      display.message(UpdaterDisplayInterface::Error, "Unhandled command: [%s]",
                      match.text.c_str());
      return false;
    case kNFlag:
      params->n_flag = true;
      return true;
    case kLogMask:
      parse_log_mask(display, match, params);
      return true;
    case kReserved:
      params->commands.Set(RESERVED);
      return true;
    case kUEIBytes:
      // Any value starting with "1" or "true" turns the load on; any other value turns it off.
      params->ueibytes_load = starts_with(argument, "1") || starts_with(argument, "true");
      return true;
    case kStorageDirectory:
      params->storage_directory = argument;
      return true;
    case kBuild: {
      uint32_t build = 0;
      // The limit UINT32_MAX leaves 0 as the only refused number. The build is stored again as
      // decimal text, so "007" becomes "7".
      if (!parse_decimal(display, argument, UINT32_MAX, "Invalid build number obtained from argument [%s]", &build))
        return false;
      params->build = std::to_string(build);
      return true;
    }
    case kSerial:
      return parse_modules(display, argument, params);
    case kJobs:
      return parse_decimal(display, argument, kMostJobs, "Invalid number of modules at once [%s]", &params->jobs);
    case kTransport:
      return parse_transport(display, argument, params);
    case kBirdFile:
      params->bird_file = argument;
      return true;
    case kRouter:
      return parse_serial(display, argument,
                          "Discarding '0x' router serial number prefix\n",
                          "Invalid router serial number obtained from argument [%s]",
                          &params->router_serial_number);
    case kSerialPort:
      params->serial_port = argument;
      return true;
    case kBaudRate:
      return parse_baud_rate(display, argument, &params->baud_rate);
    case kEcho:
      params->echo = true;
      return true;
    case kHistory:
      params->history_message = argument;
      return true;
    case kLogFile:
      params->log_file = argument;
      return true;
    case kServerUrl:
      params->server_url = argument;
      return true;
    case kJson:
      params->json = true;
      return true;
    case kServerCertificate:
      params->server_certificate = argument;
      return true;
    case kClientCertificate:
      params->client_certificate = argument;
      return true;
  }
  // Only reached for an action value that no case above handles.
  return true;
}

const char* application_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

}  // namespace

uint32_t _get_hex_arg(const char* text, char** end) {
  return digits_arg(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t _get_int_arg(const char* text, char** end) {
  return digits_arg(text, end, "0123456789", 10);
}

// Has no checks: every parameter set passes.
int _validate_params(Parameters*) { return 0; }

// Resets every field to its default value.
int _release_params(Parameters* params) {
  *params = Parameters{};
  return 0;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv,
                Parameters* params) {
  params->application_name = argc > 0 ? application_name(argv[0]) : "";
  int result = 0;
  OptionParser parser(argc, argv, kOptionTable);
  OptionMatch match;
  while (parser.Next(match)) {
    // Help returns 0 at once: options after it are not applied, and an earlier refused option does
    // not change the result.
    if (match.row->id == OPTION_HELP) {
      params->commands.Set(HELP);
      params->help = true;
      return 0;
    }
    if (!apply_option(display, match, params)) result = 1;
  }

  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n",
           params->application_name.c_str());
  // Logs every argument, including argv[0], one per line under DEBUG_APP.
  for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
  if (result == 0) result = _validate_params(params);
  return result;
}
