#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aLinkType.h"
#include "ServerDefaults.h"

// Commands asked for on the command line, as bits.
enum COMMANDS : uint32_t {
  DISCOVER = 0x1,
  UPDATE = 0x2,
  LIST_BUILDS = 0x4,
  GET_BUILD = 0x8,
  VIEW_INFO = 0x10,
  CHECK_BIRDFILE = 0x20,
  GET_FINGERPRINT = 0x40,
  RESERVED = 0x80,
  GET_JWT = 0x100,
  LIST_LOCAL_BUILDS = 0x200,
  HELP = 0x80000000,
};

// Any of these bits means a command is present (0x10000 and 0x20000 are
// set by no option).
constexpr uint32_t kAnyCommandMask = 0x307FF;

class CommandsClass {
 public:
  void Set(COMMANDS command) { bits_ |= command; }
  bool IsSet(uint32_t commands) const { return (bits_ & commands) != 0; }

 private:
  uint32_t bits_ = 0;
};

// The transport value the command line uses for chip boot-loader recovery.
constexpr linkType kTransportRecover = static_cast<linkType>(0xFF);

struct Parameters {
  CommandsClass commands;
  uint32_t serial_number = 0;
  // -d with several serial numbers, or all: the modules of one run.
  std::vector<uint32_t> serial_list;
  bool all_modules = false;
  uint32_t jobs = 0;  // -j: modules at once (0: all, up to 8)
  uint32_t router_serial_number = 0;
  linkType transport = USB;
  bool transport_given = false;
  std::string serial_port;
  uint32_t baud_rate = 115200;
  uint8_t module_address = 0;
  std::string bird_file;
  std::string history_message;
  std::string build;
  bool echo = false;
  std::string server_url = kDefaultUpdateServerUrl;
  bool n_flag = false;
  std::string storage_directory;
  std::string application_name;
  std::string log_file = "Updater.log";
  bool override_checks = false;
  bool ueibytes_load = true;
  uint32_t log_mask = 0;
  bool log_mask_given = false;
  bool help = false;
  bool json = false;  // one JSON document on standard output instead of the tables
  // -t NETWORK: the link servers' public certificate and this host's own,
  // for servers that admit only the clients they know.
  std::string server_certificate;
  std::string client_certificate;
};
