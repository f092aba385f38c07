/*
 * Decides whether udev rules text would give the seat user access to a device node. Load reads a
 * whole file and hands it to Parse, which turns each non-blank, non-comment line into one Rule of
 * match conditions plus a uaccess flag. GrantsSeatAccess then checks the rules in order and
 * succeeds at the first rule tagged uaccess whose matches all hold for the device.
 */
#include "UdevRules.h"

#include <fnmatch.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fakeusb {

namespace {

// Gives four lowercase hex digits, the form sysfs uses for idVendor and idProduct; for example
// 0xa5 becomes "00a5".
std::string hex4(uint16_t value) {
  char text[8];
  snprintf(text, sizeof text, "%04x", value);
  return text;
}

// One `KEY op "value"` of a rule line, or false at the end of the line.
bool next_pair(const std::string& line, size_t* at, std::string* key, std::string* op, std::string* value) {
  // Skips spaces, tabs and the commas between pairs. In `SUBSYSTEM=="usb", TAG+="uaccess"` the
  // first call yields SUBSYSTEM, "==", usb and leaves `at` just past the closing quote, so the
  // next call starts at the comma and yields TAG, "+=", uaccess.
  size_t p = line.find_first_not_of(" \t,", *at);
  if (p == std::string::npos) return false;
  const size_t op_at = line.find_first_of("=!+-:", p);
  if (op_at == std::string::npos) throw std::runtime_error("udev rule without operator: " + line);
  *key = line.substr(p, op_at - p);
  size_t quote = line.find('"', op_at);
  if (quote == std::string::npos) throw std::runtime_error("udev rule without quoted value: " + line);
  *op = line.substr(op_at, quote - op_at);
  const size_t end = line.find('"', quote + 1);
  if (end == std::string::npos) throw std::runtime_error("udev rule with unterminated value: " + line);
  *value = line.substr(quote + 1, end - quote - 1);
  *at = end + 1;
  return true;
}

}  // namespace

UdevRules UdevRules::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read udev rules " + path);
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

UdevRules UdevRules::Parse(const std::string& text) {
  UdevRules rules;
  std::istringstream in(text);
  // Every remaining line becomes a rule, even one that grants nothing, so that line's matches
  // never leak into another rule.
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    Rule rule;
    std::string key, op, value;
    for (size_t at = start; next_pair(line, &at, &key, &op, &value);) {
      // Only "==" and "!=" become conditions; any other assignment except TAG+="uaccess" is read
      // and ignored.
      if (op == "==" || op == "!=")
        rule.matches.push_back({key, op == "==", value});
      else if (key == "TAG" && op == "+=" && value == "uaccess")
        rule.uaccess = true;
    }
    rules.rules_.push_back(rule);
  }
  return rules;
}

bool UdevRules::Matches(const Match& match, const UdevDevice& device) {
  std::string actual;
  bool known = true;
  if (match.key == "SUBSYSTEM")
    actual = device.subsystem;
  else if (match.key == "KERNEL")
    actual = device.kernel;
  else if (match.key == "ENV{DEVTYPE}")
    actual = device.devtype;
  else if (match.key == "ATTR{idVendor}" || match.key == "ATTRS{idVendor}")
    actual = hex4(device.vendor);
  else if (match.key == "ATTR{idProduct}" || match.key == "ATTRS{idProduct}")
    actual = hex4(device.product);
  else
    known = false;
  // ATTR{} reads the node's own device: a hidraw node has no idVendor of
  // its own, only its USB parent (ATTRS{}).
  if (device.subsystem == "hidraw" && match.key.rfind("ATTR{", 0) == 0) known = false;
  // An unknown key fails even under "!=", so the whole rule fails and can never grant access by
  // accident.
  if (!known) return false;
  // The rule's value is a shell-style glob, so KERNEL=="hidraw*" matches "hidraw0"; "!=" inverts
  // the result.
  const bool equal = fnmatch(match.value.c_str(), actual.c_str(), 0) == 0;
  return equal == match.equal;
}

bool UdevRules::GrantsSeatAccess(const UdevDevice& device) const {
  for (const Rule& rule : rules_) {
    if (!rule.uaccess) continue;
    bool all = true;
    // A uaccess rule with no match conditions at all leaves `all` true and so grants every device.
    for (const Match& match : rule.matches) all = all && Matches(match, device);
    if (all) return true;
  }
  return false;
}

}  // namespace fakeusb
