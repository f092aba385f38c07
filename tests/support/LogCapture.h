#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

// Routes the diagnostic log into memory with the given packages active for
// the object's lifetime, then restores a silent log.
class LogCapture {
 public:
  explicit LogCapture(unsigned packages);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text();
  bool Contains(const std::string& text) { return Text().find(text) != std::string::npos; }

 private:
  FILE* sink_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

}  // namespace testsupport
