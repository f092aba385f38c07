#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a program with its output captured, killing it when it outlives
// `timeout`. Standard input is /dev/null. Once `interrupt_when` turns true
// (asked every few milliseconds) the process gets SIGINT, as from Ctrl-C:
// sent from here, before the process is reaped, never to a reused id.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         const std::vector<std::string>& extra_env = {},
                         const std::function<bool()>& interrupt_when = nullptr);

}  // namespace testsupport
