/*
 * Checks a path given as the chip's serial port. A missing path or one that is not a character
 * device gets a line naming the fix. A character device is opened without blocking and without
 * becoming the controlling terminal, and it is accepted only if it is a terminal.
 */
#include "SerialPortCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

std::string not_a_port(const std::string& port) {
  return port + " is not a serial port: name the serial device the chip is on, such as /dev/ttyUSB0";
}

}  // namespace

std::string SerialPortProblem(const std::string& port) {
  struct stat info;
  if (stat(port.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return "No such serial port " + port + ": check its name (ls /dev/ttyUSB* /dev/ttyACM*)";
    // Any other stat or open failure gives an empty result, which leaves permission problems to
    // their own hint.
    return "";
  }
  if (!S_ISCHR(info.st_mode)) return not_a_port(port);
  // A character device that is no terminal (/dev/null) takes every byte and
  // never answers.
  const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  const bool terminal = isatty(fd);
  close(fd);
  return terminal ? "" : not_a_port(port);
}
