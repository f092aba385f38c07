#pragma once

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "SimModule.h"

namespace sim {

// One module of a simulator configuration and how it is reached.
struct ModuleSetup {
  ModuleConfig config;
  Faults faults;
  std::string transport = "tcp";  // tcp, serial or usb
  uint16_t tcp_port = 0;
  std::string listen = "127.0.0.1";  // TCP: the address to listen on
  bool discovery = false;            // TCP: answer TCP/IP discovery requests
  std::string link_server;           // TCP: also served by a network link server here
  std::string link_server_keys;      // its certificate; allowed clients in KEYS.allowed/
  bool link_server_plain = false;    // a server for other hosts without keys
  std::vector<ModuleSetup> behind;  // modules on a router's I2C network
};

// Parses the simulator's configuration: sections "[module]" and "[router]"
// start a module reached directly, "[submodule]" one behind the last
// router; then "key = value" lines:
//   transport = tcp[:PORT] | serial | usb
//   listen = ADDRESS (TCP, default 127.0.0.1), discovery = true|false
//     (TCP/IP discovery responder; only inside a network namespace),
//   link_server = ADDRESS (TCP: the simulator's process opens the module and
//     serves it to network clients on ADDRESS, 127.0.0.1 for this host only:
//     a host sharing its module; only inside a network namespace); a server
//     for other hosts needs link_server_keys = PATH (its CURVE certificate;
//     the public certificates of the clients allowed in are in the folder
//     PATH.allowed) or link_server_plain = true
//   serial = HEX, model = N, version = X.Y.Z, build = N, name = TEXT,
//   address = N, router_address = N, features = N, uei_bytes = true|false,
//   heartbeat = SECONDS, block_size = N, load_base = N,
//   loader_serial = own|default, next_build = N, next_version = X.Y.Z,
//   loader = true|false (comes up running its loader),
//   restart = reset|close|silent (how a restart ends the TCP connection),
//   fault = wrong_sum_once | drop_reply_once | wrong_count_once |
//           wrong_count_always | refuse_connections | corrupt_byte_once | silent_load |
//           prepare_status:N | write_status:N | slow_reply:MS |
//           disconnect_after:BYTES | firmware_prepare_status:N |
//           firmware_write_fail_once | sync_delay_once:MS | duplicate_replies |
//           unrelated_before_reply | stale_i2c_answer_once | freeze_after:BYTES |
//           vanish_after:BYTES | vanish_at_load | short_init_reply
// Throws std::runtime_error naming the line on bad input.
std::vector<ModuleSetup> ParseSimConfig(std::istream& in);

uint32_t PackVersion(const std::string& text);

}  // namespace sim
