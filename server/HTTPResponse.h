#pragma once

#include <cstddef>
#include <string>

// One reply of the update server as it arrives.
class HTTPResponse {
 public:
  explicit HTTPResponse(std::string request) : request_(std::move(request)) {}

  const std::string& get_request() const { return request_; }
  long get_status() const { return status_; }
  void set_status(long status) { status_ = status; }
  // The body, which the reply parsers cut into lines.
  std::string& get_response() { return body_; }
  const std::string& get_response() const { return body_; }
  void process(const char* bytes, size_t count) { body_.append(bytes, count); }

 private:
  std::string request_;
  long status_ = 0;
  std::string body_;
};
