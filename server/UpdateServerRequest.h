#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "HTTPResponse.h"

// The update server's operations: one GET each to the single endpoint, with
// a line-oriented text reply whose first line begins with "ok". Each returns
// true when the server answered 200 and "ok" and the values were delivered.
// A null URL means the default server.
class UpdateServerRequest {
 public:
  using BuildMap = std::map<std::string, std::string>;  // build text -> version text
  using BuildList = std::vector<std::pair<std::string, std::string>>;

  static const char* const default_url;

  static bool ping(const char* url = nullptr);
  static bool QueryBuild(uint32_t serial, std::string& build, std::string& firmware,
                         const char* url = nullptr);
  static bool GetBuild(uint32_t serial, const std::string& firmware, const std::string& build,
                       std::string& base64, const char* url = nullptr, bool no_calibration = false);
  // `refusal`, when given, receives the server's own reason when it answers
  // with something other than "ok" (its first line, made printable).
  static bool GetBuildList(uint32_t serial, BuildMap& builds, const char* url = nullptr,
                           std::string* refusal = nullptr);
  static bool GetRecoveryInfo(const uint32_t* fingerprint, uint32_t& serial, uint32_t& build,
                              const char* url = nullptr);
  static bool GetDeviceJWT(uint32_t serial, std::string& token, const char* url = nullptr);

  // Newest version first; versions that are not three numbers come last,
  // in build order.
  static BuildList SortBuildsByVersion(const BuildMap& builds);
  // The three dot-separated parts, or nothing.
  static std::vector<std::string> SplitHelmspireVersion(const std::string& version);

  // Reply handling of each operation (status, "ok", values), without the
  // request; the operations above call these.
  static bool HandlePing(const HTTPResponse& reply);
  static bool HandleQueryBuild(const HTTPResponse& reply, std::string& build, std::string& firmware);
  static bool HandleGetBuild(const HTTPResponse& reply, std::string& base64);
  static bool HandleGetBuildList(const HTTPResponse& reply, BuildMap& builds, std::string* refusal = nullptr);
  static bool HandleGetRecoveryInfo(const HTTPResponse& reply, uint32_t& serial, uint32_t& build);
  static bool HandleGetDeviceJWT(const HTTPResponse& reply, std::string& token);
};
