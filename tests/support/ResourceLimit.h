#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace testsupport {

// Lowers one resource limit of this process for the object's lifetime, so
// that tests can make the system refuse what root would otherwise be
// allowed (creating files, writing bytes).
class ResourceLimit {
 public:
  ResourceLimit(int resource, rlim_t soft) : resource_(resource) {
    getrlimit(resource_, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(resource_, &lowered);
    // Exceeding the file size limit raises SIGXFSZ; the write should fail
    // with EFBIG instead.
    if (resource_ == RLIMIT_FSIZE) previous_handler_ = signal(SIGXFSZ, SIG_IGN);
  }
  ~ResourceLimit() {
    setrlimit(resource_, &saved_);
    if (resource_ == RLIMIT_FSIZE) signal(SIGXFSZ, previous_handler_);
  }
  ResourceLimit(const ResourceLimit&) = delete;
  ResourceLimit& operator=(const ResourceLimit&) = delete;

 private:
  int resource_;
  rlimit saved_{};
  sighandler_t previous_handler_ = SIG_DFL;
};

}  // namespace testsupport
