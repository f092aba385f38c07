/*
 * Asks the update server about builds, firmware, recovery data and device tokens. Each public call
 * builds a query, sends it through fetch, and hands the reply to its matching Handle method, which
 * can also be called directly on a stored HTTPResponse. All handlers go through accepted_lines,
 * which requires status 200 and a first line starting with "ok" and cuts the body into non-empty
 * lines. A transport failure, a refused reply or an unparsable line makes the call return false,
 * with out-parameters cleared or left as described per method.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "HTTPRequest.h"
#include "PrintableText.h"
#include "Log.h"
#include "aSerialNumber.h"
#include "ServerDefaults.h"

const char* const UpdateServerRequest::default_url = kDefaultUpdateServerUrl;

namespace {

using Query = std::map<std::string, std::string>;


// Sends the request; a transport failure is logged and gives nothing.
std::optional<HTTPResponse> fetch(const char* name, const Query& query, const char* url) {
  // A null url selects default_url; the runtime_error raised by HTTPRequest::GET is turned into an
  // empty result.
  try {
    return HTTPRequest::GET(url ? url : UpdateServerRequest::default_url, query);
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    return std::nullopt;
  }
}

std::string up_to_line_end(const std::string& line) {
  // Lines are split only at '\n', so a CRLF body leaves a trailing '\r' that this removes.
  return line.substr(0, line.find_first_of("\r\n"));
}

// A server's reason is shown, not a novel it may send.
constexpr size_t kRefusalShown = 200;

// The lines of the body, empty ones skipped, when the reply is a 200 whose
// first line begins with "ok".
std::optional<std::vector<std::string>> accepted_lines(const char* name, const HTTPResponse& reply,
                                                       std::string* refusal = nullptr) {
  const std::string& body = reply.get_response();
  if (reply.get_status() != 200) {
    Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(reply.get_status()),
             body.c_str());
    return std::nullopt;
  }
  std::vector<std::string> lines;
  // Body "ok\nabc\n\nxyz" gives {"ok", "abc", "xyz"}; a final piece without '\n' is kept too.
  for (size_t start = 0; start < body.size();) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    if (end > start) lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  // Only the first two characters are compared, so "okay" is accepted as well.
  if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
    Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
             reply.get_request().c_str());
    // The refusal is the first line up to its CR or LF, at most 200 characters, passed through
    // TerminalText.
    if (refusal && !lines.empty()) *refusal = TerminalText(up_to_line_end(lines[0]).substr(0, kRefusalShown), TextLayout::kNone);
    return std::nullopt;
  }
  return lines;
}

bool printable(const std::string& text) {
  // Tab is the only control character accepted; bytes of 0x7F and above fail.
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; });
}

// The parts of a token are base64url text.
bool token_text(const std::string& part) {
  return std::all_of(part.begin(), part.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '=' || c == '+' || c == '/' || c == '.';
  });
}

// The fields of a line cut at any of `separators`, empty fields skipped.
std::vector<std::string> fields(const std::string& line, const char* separators) {
  std::vector<std::string> parts;
  // "v1;1.2.3\r" cut at ";\r\n" gives {"v1", "1.2.3"}; adjacent separators produce no empty field.
  for (size_t start = 0; start < line.size();) {
    size_t end = line.find_first_of(separators, start);
    if (end == std::string::npos) end = line.size();
    if (end > start) parts.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

struct ParsedVersion {
  bool valid = false;
  uint8_t major = 0, minor = 0, patch = 0;
};

ParsedVersion parse_version(const std::string& version) {
  const std::vector<std::string> parts = UpdateServerRequest::SplitHelmspireVersion(version);
  // Anything but exactly three dot-separated parts is an invalid version.
  if (parts.empty()) return {};
  try {
    // std::stoi throws for an empty or non-numeric part and for out-of-range numbers, which the
    // catch turns into an invalid version; values then wrap modulo 256 in the uint8_t casts.
    return {true, static_cast<uint8_t>(std::stoi(parts[0])), static_cast<uint8_t>(std::stoi(parts[1])),
            static_cast<uint8_t>(std::stoi(parts[2]))};
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
    return {};
  }
}

}  // namespace

bool UpdateServerRequest::HandlePing(const HTTPResponse& reply) {
  if (reply.get_status() != 200) {
    Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(reply.get_status()),
             reply.get_response().c_str());
    return false;
  }
  return accepted_lines("ping", reply).has_value();
}

bool UpdateServerRequest::ping(const char* url) {
  const auto reply = fetch("ping", {{"op", "hi"}, {"rv", "2"}}, url);
  return reply && HandlePing(*reply);
}

bool UpdateServerRequest::HandleQueryBuild(const HTTPResponse& reply, std::string& build,
                                           std::string& firmware) {
  const auto lines = accepted_lines("QueryBuild", reply);
  if (!lines) return false;
  // The build line is taken as it stands, while the firmware line is cut at its first CR or LF;
  // fields without a line keep their earlier value.
  if (lines->size() > 1) build = (*lines)[1];
  if (lines->size() > 2) firmware = up_to_line_end((*lines)[2]);
  return true;
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware,
                                     const char* url) {
  const auto reply = fetch("QueryBuild", {{"op", "qu"}, {"sn", aSerialNumber_Text(serial)}}, url);
  return reply && HandleQueryBuild(*reply, build, firmware);
}

bool UpdateServerRequest::HandleGetBuild(const HTTPResponse& reply, std::string& base64) {
  // Cleared first so that a refused reply leaves no earlier text behind.
  base64.clear();
  const auto lines = accepted_lines("GetBuild", reply);
  if (!lines) return false;
  if (lines->size() > 1) base64 = (*lines)[1];
  return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const std::string& firmware,
                                   const std::string& build, std::string& base64, const char* url,
                                   bool no_calibration) {
  // Cleared here as well, because a transport failure never reaches HandleGetBuild.
  base64.clear();
  const auto reply = fetch("GetBuild",
                           {{"bld", build},
                            {"fw", firmware},
                            {"no_cal", no_calibration ? "true" : "false"},
                            {"op", "bird"},
                            {"sn", aSerialNumber_Text(serial)}},
                           url);
  return reply && HandleGetBuild(*reply, base64);
}

// Entries are added to whatever builds already holds; GetBuildList clears it before calling.
bool UpdateServerRequest::HandleGetBuildList(const HTTPResponse& reply, BuildMap& builds, std::string* refusal) {
  const auto lines = accepted_lines("GetBuildList", reply, refusal);
  if (!lines) return false;
  for (size_t i = 1; i < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    // A list is lines of text; anything else is not an answer to print.
    if (!printable(up_to_line_end(line))) {
      Log::log(DEBUG_ServerComm, "%s: a line of the reply is not text\n", "GetBuildList");
      // One line that is not text drops every entry parsed so far, not just that line.
      builds.clear();
      return false;
    }
    if (line.size() < 3) continue;
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
    const std::vector<std::string> parts = fields(line, ";\r\n");
    if (parts.empty()) continue;
    // A line with no ';' has an empty version.
    const std::string version = parts.size() > 1 ? parts[1] : "";
    builds.emplace(parts[0], version);
    Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", parts[0].c_str(),
             version.c_str());
  }
  return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildMap& builds, const char* url, std::string* refusal) {
  builds.clear();
  const auto reply = fetch("GetBuildList", {{"op", "builds"}, {"sn", aSerialNumber_Text(serial)}}, url);
  return reply && HandleGetBuildList(*reply, builds, refusal);
}

bool UpdateServerRequest::HandleGetRecoveryInfo(const HTTPResponse& reply, uint32_t& serial,
                                                uint32_t& build) {
  const auto lines = accepted_lines("GetRecoveryInfo", reply);
  if (!lines) return false;
  const std::string second = lines->size() > 1 ? (*lines)[1] : "";
  const std::string third = lines->size() > 2 ? (*lines)[2] : "";
  // Serial is read as hex and build with base 0 (0x prefix for hex, leading 0 for octal): "1A2B"
  // and "0x10" give 0x1A2B and 16. Text without digits gives 0.
  if (lines->size() > 1) serial = static_cast<uint32_t>(strtoul(second.c_str(), nullptr, 16));
  if (lines->size() > 2) build = static_cast<uint32_t>(strtoul(third.c_str(), nullptr, 0));
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", (*lines)[0].c_str(),
           second.c_str(), third.c_str());
  return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t& serial,
                                          uint32_t& build, const char* url) {
  char words[64];
  // fingerprint must point to four words. They are joined with "%20", an escaped space, because
  // BuildURL does no escaping: {1, 2, 3, 4} becomes "00000001%2000000002%2000000003%2000000004",
  // 41 characters.
  snprintf(words, sizeof words, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
           fingerprint[2], fingerprint[3]);
  const auto reply = fetch("GetRecoveryInfo", {{"brief", "true"}, {"fp", words}, {"op", "fix"}}, url);
  return reply && HandleGetRecoveryInfo(*reply, serial, build);
}

bool UpdateServerRequest::HandleGetDeviceJWT(const HTTPResponse& reply, std::string& token) {
  const auto lines = accepted_lines("GetDeviceJWT", reply);
  // token is left unchanged on every failure path.
  if (!lines || lines->size() < 2 || (*lines)[1].size() <= 2) return false;
  const std::string& line = (*lines)[1];
  Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
  // Header and payload end at a dot, the signature at the line's end; as
  // with strtok, stray dots before a part and a trailing CR fall away.
  size_t position = 0;
  std::vector<std::string> parts;
  for (const char* delimiters : {".", ".", "\r\n"}) {
    // For "..aa.bb.cc\r": skipping leading dots gives position 2 and part "aa", then "bb", then
    // "cc" up to the CR, so token is "aa.bb.cc". A starting position past the end yields npos, so
    // a missing part fails.
    position = line.find_first_not_of(delimiters, position);
    if (position == std::string::npos) return false;
    size_t end = line.find_first_of(delimiters, position);
    if (end == std::string::npos) end = line.size();
    parts.push_back(line.substr(position, end - position));
    position = end + 1;
  }
  for (const std::string& part : parts)
    if (part.size() < 2 || !token_text(part)) return false;
  token = parts[0] + "." + parts[1] + "." + parts[2];
  return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url) {
  const auto reply = fetch("GetDeviceJWT",
                           {{"json", "false"}, {"op", "ent_jwt"}, {"sn", aSerialNumber_Text(serial)}}, url);
  return reply && HandleGetDeviceJWT(*reply, token);
}

std::vector<std::string> UpdateServerRequest::SplitHelmspireVersion(const std::string& version) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) parts.clear();
  return parts;
}

UpdateServerRequest::BuildList UpdateServerRequest::SortBuildsByVersion(const BuildMap& builds) {
  struct Entry {
    std::pair<std::string, std::string> pair;
    ParsedVersion version;
  };
  std::vector<Entry> entries;
  // Each pair is copied next to its parsed version so the comparator never reparses.
  for (const auto& pair : builds) entries.push_back({pair, parse_version(pair.second)});
  // Parsed versions newest first (compared as unsigned bytes, so 1.2.259
  // equals 1.2.3); the rest after them, keeping build order: a strict weak
  // order whatever the input.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.version.valid != b.version.valid) return a.version.valid;
    if (!a.version.valid) return false;
    const auto key = [](const ParsedVersion& v) { return std::tuple(v.major, v.minor, v.patch); };
    // For "1.10.0", "1.9.5" and "beta", the result is "1.10.0", "1.9.5", "beta"; stable_sort keeps
    // BuildMap order among equal versions.
    return key(a.version) > key(b.version);
  });
  BuildList sorted;
  for (Entry& entry : entries) sorted.push_back(std::move(entry.pair));
  return sorted;
}
