#include "BatchTargetSearch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "Updater.h"

// The search's own display: its messages wait for the run's thread, which
// alone writes to the terminal.
class BatchTargetSearch::DeferredDisplay : public UpdaterDisplayInterface {
 public:
  explicit DeferredDisplay(BatchTargetSearch& search) : search_(search) {}
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override { search_.Tell(Info, text); }
  void error_message(const char* text) override { search_.Tell(Error, text); }

 private:
  BatchTargetSearch& search_;
};

// A USB search ends as soon as the bus is listed, and a module's run opening
// the bus while the search still asks the others gains nothing: USB modules
// are given out once the search is over.
BatchTargetSearch::BatchTargetSearch(const Parameters& params, const std::string& storageDirectory)
    : all_(params.all_modules),
      named_(params.serial_list),
      as_heard_(params.transport_given && (params.transport == TCPIP || params.transport == NETWORK)) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this, params, storageDirectory] { Search(params, storageDirectory); });
}

BatchTargetSearch::~BatchTargetSearch() {
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
}

void BatchTargetSearch::Search(const Parameters& params, const std::string& storageDirectory) {
  DeferredDisplay display(*this);
  Updater updater(params.server_url.c_str(), storageDirectory.c_str(), display);
  const linkType transport = params.transport_given ? params.transport : USB;
  const auto heard = [this](DeviceInfo&& info) {
    Found({info.spec.serial_num, info.model_name, info.build_number, info.spec});
  };
  if (params.router_serial_number != 0) {
    for (DeviceInfo& info : updater.Discover_HSNetwork_Devices(params.router_serial_number, transport))
      heard(std::move(info));
  } else {
    updater.Discover_Devices(transport, heard);
  }
  // A named module the search did not hear is still tried: its run says
  // why it fails.
  for (uint32_t serial : named_) Found({serial, "", 0, {}});
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  Wake();
}

// Each module once, however often it answered (once per interface, say):
// two runs of one module would fight over it.
void BatchTargetSearch::Found(BatchTarget target) {
  if (target.serial == 0) return;
  if (!all_ && std::find(named_.begin(), named_.end(), target.serial) == named_.end()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(taken_.begin(), taken_.end(), target.serial) != taken_.end()) return;
  taken_.push_back(target.serial);
  found_.push_back(std::move(target));
  Wake();
}

void BatchTargetSearch::Tell(UpdaterDisplayInterface::Level level, const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.emplace_back(level, text);
  Wake();
}

void BatchTargetSearch::Wake() {
  const char byte = 0;
  (void)!write(wake_[1], &byte, 1);
}

// Named modules are given out in the order they were named (a module waits
// until those before it were heard, or the search ended); with all, as heard.
std::vector<BatchTarget> BatchTargetSearch::Take(bool* ended) {
  char bytes[64];
  while (read(wake_[0], bytes, sizeof bytes) > 0) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BatchTarget> ready;
  *ended = false;
  if (!as_heard_ && !ended_) return ready;
  if (all_) ready = std::exchange(found_, {});
  for (; !all_ && next_named_ < named_.size(); ++next_named_) {
    const uint32_t serial = named_[next_named_];
    const auto heard = std::find_if(found_.begin(), found_.end(), [&](const BatchTarget& t) { return t.serial == serial; });
    if (heard == found_.end()) break;
    ready.push_back(std::move(*heard));
    found_.erase(heard);
  }
  *ended = ended_ && found_.empty();
  return ready;
}

std::vector<std::pair<UpdaterDisplayInterface::Level, std::string>> BatchTargetSearch::TakeMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(messages_, {});
}
