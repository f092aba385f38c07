#pragma once

#include <vector>

#include "aLinkSpec.h"

namespace testsupport {

// A discovery callback's record of what it was shown: it takes each module
// (or none, with take false) and stops after the first when asked.
struct DiscoveryCollector {
  std::vector<linkSpec> specs;
  bool stop = false;
  bool take = true;

  static bool Collect(const linkSpec* spec, bool* found, void* user) {
    DiscoveryCollector* self = static_cast<DiscoveryCollector*>(user);
    self->specs.push_back(*spec);
    *found = self->take;
    return !self->stop;
  }
};

}  // namespace testsupport
