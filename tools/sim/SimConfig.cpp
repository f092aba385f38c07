/*
 * Turns the simulator's line-based configuration text into a list of module setups. ParseSimConfig
 * drops comments and blank lines. Each "[module]" or "[router]" header opens a new top-level
 * entry, and "[submodule]" opens an entry nested under the last one. Each "key = value" line goes
 * to apply, which fills the setup or its ModuleConfig and passes "fault" values to apply_fault.
 * Helpers throw invalid_argument on malformed text, and the parser rethrows that as runtime_error
 * prefixed with the line number. PackVersion packs "X.Y.Z" into one of two 32-bit layouts.
 */
#include "SimConfig.h"

#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

// Text that is all spaces, tabs or CRs gives ""; " a b\r" gives "a b".
std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// Base 0 reads "0x1F" as hex, "017" as octal and "17" as decimal. The whole text must be consumed,
// so "12x" throws, and stoul itself throws on "" or non-digits. The cast keeps only the low 32
// bits.
uint32_t number(const std::string& text) {
  size_t used = 0;
  const unsigned long value = std::stoul(text, &used, 0);
  if (used != text.size()) throw std::invalid_argument("bad number " + text);
  return static_cast<uint32_t>(value);
}

// Only these four exact spellings are accepted; "True" or "yes" throw.
bool boolean(const std::string& text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  throw std::invalid_argument("bad boolean " + text);
}

// The text is split at its first colon. A parameterised fault given without a value calls
// number(""), which throws. Each line sets one field and leaves the rest, so several fault lines
// add up. Status values are cut to 8 bits, so 300 becomes 44.
void apply_fault(Faults& faults, const std::string& text) {
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (name == "wrong_sum_once") faults.wrong_sum_once = true;
  else if (name == "drop_reply_once") faults.drop_reply_once = true;
  else if (name == "wrong_count_once") faults.wrong_count = 1;
  else if (name == "wrong_count_always") faults.wrong_count = 2;
  else if (name == "refuse_connections") faults.refuse_connections = true;
  else if (name == "silent_load") faults.silent_load = true;
  else if (name == "corrupt_byte_once") faults.corrupt_byte_once = true;
  else if (name == "prepare_status") faults.prepare_status = static_cast<uint8_t>(number(value));
  else if (name == "write_status") faults.write_status = static_cast<uint8_t>(number(value));
  else if (name == "firmware_prepare_status") faults.firmware_prepare_status = static_cast<uint8_t>(number(value));
  else if (name == "firmware_write_fail_once") faults.firmware_write_fail_once = true;
  else if (name == "slow_reply") faults.slow_reply_ms = static_cast<int>(number(value));
  else if (name == "disconnect_after") faults.disconnect_after_firmware_bytes = number(value);
  else if (name == "sync_delay_once") faults.sync_delay_once_ms = static_cast<int>(number(value));
  else if (name == "duplicate_replies") faults.duplicate_replies = true;
  else if (name == "unrelated_before_reply") faults.unrelated_before_reply = true;
  else if (name == "stale_i2c_answer_once") faults.stale_i2c_answer_once = true;
  else if (name == "freeze_after") faults.freeze_after_firmware_bytes = number(value);
  else if (name == "vanish_after") faults.vanish_after_firmware_bytes = number(value);
  else if (name == "vanish_at_load") faults.vanish_at_load = true;
  else if (name == "short_init_reply") faults.short_init_reply = true;
  else throw std::invalid_argument("unknown fault " + name);
}

// Keys match case-sensitively. A repeated key overwrites the earlier value, except "fault", which
// accumulates.
void apply(ModuleSetup& setup, const std::string& key, const std::string& value) {
  ModuleConfig& c = setup.config;
  if (key == "transport") {
    // A port is read only for tcp. Without ":PORT", tcp_port keeps its default of 0.
    setup.transport = value.substr(0, value.find(':'));
    if (setup.transport == "tcp" && value.find(':') != std::string::npos)
      setup.tcp_port = static_cast<uint16_t>(number(value.substr(value.find(':') + 1)));
    if (setup.transport != "tcp" && setup.transport != "serial" && setup.transport != "usb")
      throw std::invalid_argument("unknown transport " + value);
  } else if (key == "listen") {
    setup.listen = value;
  } else if (key == "discovery") {
    setup.discovery = boolean(value);
  } else if (key == "link_server") {
    setup.link_server = value;
  } else if (key == "link_server_keys") {
    setup.link_server_keys = value;
  } else if (key == "link_server_plain") {
    setup.link_server_plain = boolean(value);
  } else if (key == "loader") {
    c.starts_in_loader = boolean(value);
  } else if (key == "serial") {
    // Always hexadecimal, with an optional 0x prefix: "1A2B" gives 0x1A2B.
    c.serial = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
  } else if (key == "model") {
    c.model = static_cast<uint8_t>(number(value));
  } else if (key == "version") {
    c.version = PackVersion(value);
  } else if (key == "build") {
    c.build = number(value);
  } else if (key == "name") {
    c.name = value;
  } else if (key == "address") {
    c.address = static_cast<uint8_t>(number(value));
  } else if (key == "router_address") {
    c.router_address = static_cast<uint8_t>(number(value));
  } else if (key == "features") {
    c.protocol_features = number(value);
  } else if (key == "uei_bytes") {
    c.uei_bytes = boolean(value);
  } else if (key == "heartbeat") {
    c.heartbeat_seconds = static_cast<uint8_t>(number(value));
  } else if (key == "block_size") {
    c.block_size = static_cast<uint16_t>(number(value));
  } else if (key == "load_base") {
    c.load_base = number(value);
  } else if (key == "loader_serial") {
    // Any value other than "default", including "own", selects the module's own serial.
    c.loader_uses_default_serial = value == "default";
  } else if (key == "next_build") {
    c.next_build = number(value);
  } else if (key == "next_version") {
    c.next_version = PackVersion(value);
  } else if (key == "restart") {
    if (value == "reset") c.restart = Restart::Reset;
    else if (value == "close") c.restart = Restart::Close;
    else if (value == "silent") c.restart = Restart::Silent;
    else throw std::invalid_argument("unknown restart " + value);
  } else if (key == "fault") {
    apply_fault(setup.faults, value);
  } else {
    throw std::invalid_argument("unknown key " + key);
  }
}

}  // namespace

// sscanf returns 4 when anything follows the patch number, and 2 for "1.2", so only exact "X.Y.Z"
// passes. Up to 2.14, major and minor take a nibble each: 1.2.3 gives 0x12000003 and 2.14.5 gives
// 0x2E000005. Later versions use top byte 0x2F, just above that: 2.15.1 gives 0x2F020F01.
uint32_t PackVersion(const std::string& text) {
  unsigned major = 0, minor = 0, patch = 0;
  char tail = 0;
  if (sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3)
    throw std::invalid_argument("bad version " + text);
  if (major > 2 || (major == 2 && minor > 14))
    return 0x2Fu << 24 | (major & 0xFF) << 16 | (minor & 0xFF) << 8 | (patch & 0xFF);
  return (major & 0xF) << 28 | (minor & 0xF) << 24 | (patch & 0xFF);
}

std::vector<ModuleSetup> ParseSimConfig(std::istream& in) {
  std::vector<ModuleSetup> modules;
  ModuleSetup* current = nullptr;
  int line_number = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    try {
      // Everything from the first '#' is dropped, so no value can contain '#'.
      line = trim(line.substr(0, line.find('#')));
      if (line.empty()) continue;
      if (line == "[module]" || line == "[router]") {
        modules.emplace_back();
        current = &modules.back();
      } else if (line == "[submodule]") {
        if (modules.empty()) throw std::invalid_argument("[submodule] before any router");
        modules.back().behind.emplace_back();
        // current is re-pointed right after every emplace_back, because growing either vector can
        // move its elements and leave an older pointer dangling.
        current = &modules.back().behind.back();
      } else {
        const size_t equals = line.find('=');
        // Key lines before any section header are rejected. The split is at the first '=', so a
        // value may itself contain '='.
        if (!current || equals == std::string::npos) throw std::invalid_argument("expected key = value");
        apply(*current, trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
      }
    } catch (const std::exception& e) {
      throw std::runtime_error("line " + std::to_string(line_number) + ": " + e.what());
    }
  }
  // Input holding only comments or blank lines yields an empty list.
  return modules;
}

}  // namespace sim
