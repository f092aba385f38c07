#pragma once

// The modules of a several-module run, found on a thread of their own while
// the first ones are already being updated: a search on TCP/IP or through
// link servers ends only after seconds without an answer, and no module
// should wait that out.
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Parameters.h"
#include "UpdaterDisplayInterface.h"
#include "aLinkSpec.h"

struct BatchTarget {
  uint32_t serial = 0;
  std::string model;
  uint32_t build = 0;  // 0: not known
  linkSpec spec{};     // where the search heard it (type 0: not heard)
};

class BatchTargetSearch {
 public:
  BatchTargetSearch(const Parameters& params, const std::string& storageDirectory);
  ~BatchTargetSearch();
  BatchTargetSearch(const BatchTargetSearch&) = delete;
  BatchTargetSearch& operator=(const BatchTargetSearch&) = delete;

  // Readable whenever something new can be taken.
  int WakeDescriptor() const { return wake_[0]; }
  // The modules found since the last call, each once; `ended` once the
  // search is over and everything it found has been taken.
  std::vector<BatchTarget> Take(bool* ended);
  // What the search had to tell the user, in order.
  std::vector<std::pair<UpdaterDisplayInterface::Level, std::string>> TakeMessages();

 private:
  class DeferredDisplay;
  void Search(const Parameters& params, const std::string& storageDirectory);
  void Found(BatchTarget target);
  void Tell(UpdaterDisplayInterface::Level level, const char* text);
  void Wake();

  std::mutex mutex_;
  std::vector<BatchTarget> found_;
  std::vector<uint32_t> taken_;  // found, each once
  size_t next_named_ = 0;
  std::vector<std::pair<UpdaterDisplayInterface::Level, std::string>> messages_;
  bool ended_ = false;
  const bool all_;
  const std::vector<uint32_t> named_;
  const bool as_heard_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};
