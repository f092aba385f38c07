#pragma once

#include <map>
#include <string>

#include "HTTPResponse.h"

// One plain HTTP GET through libcurl.
class HTTPRequest {
 public:
  // Bounds on a request, so that a server that accepts the connection and
  // then goes silent cannot hold the tool forever.
  struct Limits {
    long connect_timeout_seconds = 15;
    long low_speed_bytes_per_second = 1;  // abort when slower than this ...
    long low_speed_seconds = 30;          // ... for this long
  };
  static Limits limits;
  // A file of certificates to trust for https instead of the system's
  // store (empty: the system's); for a private update server.
  static std::string trusted_certificates;

  // base + "?" + "key=value&" per pair in key order. Raises
  // std::runtime_error with libcurl's text on transport failure.
  static HTTPResponse GET(const std::string& base, const std::map<std::string, std::string>& query);
  static std::string BuildURL(const std::string& base,
                              const std::map<std::string, std::string>& query);
};
