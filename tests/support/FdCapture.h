#pragma once

#include <string>

namespace testsupport {

// Points one of this process's descriptors (1 or 2) at a pipe or at a
// pseudo-terminal for the object's lifetime, so that what the code under
// test writes there can be read back.
class FdCapture {
 public:
  enum class Kind { Pipe, Terminal };
  FdCapture(int fd, Kind kind);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Everything written so far (waits briefly for it to arrive).
  std::string Read();

 private:
  int target_;
  int saved_ = -1;
  int reader_ = -1;
};

}  // namespace testsupport
