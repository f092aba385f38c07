#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a program with its output captured, killing it when it outlives
// `timeout`. Standard input is /dev/null.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         const std::vector<std::string>& extra_env = {});

}  // namespace testsupport
