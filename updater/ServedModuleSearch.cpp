/*
 * Gathers the modules that link servers announce, first on loopback and then on each IPv4
 * interface that discovery lists into a 50-entry buffer, and connects to one of them as a network
 * client. The enumeration callback drops incomplete announcements and any serial number already
 * seen. The list of seen serials is shared across all interfaces. Each new module goes to the
 * caller's callback, and a false return from it ends both the current enumeration and the loop
 * over interfaces.
 */
#include "ServedModuleSearch.h"

#include <arpa/inet.h>

#include "aDiscovery.h"

namespace {

constexpr uint32_t kMostInterfaces = 50;

struct Search {
  uint32_t networkInterface;
  std::vector<linkSpec>* seen;
  const std::function<bool(const ServedModule&)>* heard;
  bool stopped = false;
};

// An announcement is somebody else's word: only a complete one for a served
// link is taken, and a module already heard elsewhere is passed on once.
bool usable(const linkSpec& spec) {
  return spec.serial_num != 0 && spec.port != 0 && spec.address != 0 && spec.type >= NETWORK_USB &&
         spec.type <= NETWORK_SERIAL;
}

bool announced(const linkSpec* spec, bool* found, void* state) {
  auto* search = static_cast<Search*>(state);
  if (!usable(*spec)) return true;
  for (const linkSpec& seen : *search->seen)
    if (seen.serial_num == spec->serial_num) return true;
  search->seen->push_back(*spec);
  *found = true;
  search->stopped = !(*search->heard)(ServedModule{*spec, search->networkInterface});
  return !search->stopped;
}

}  // namespace

void FindServedModules(const std::function<bool(const ServedModule&)>& heard) {
  std::vector<uint32_t> interfaces{htonl(INADDR_LOOPBACK)};
  uint32_t listed[kMostInterfaces];
  const uint32_t count = aDiscovery_GetIPv4Interfaces(listed, kMostInterfaces);
  interfaces.insert(interfaces.end(), listed, listed + count);
  std::vector<linkSpec> seen;
  for (uint32_t networkInterface : interfaces) {
    Search search{networkInterface, &seen, &heard};
    aDiscovery_Enumerate_aNetModules(announced, &search, networkInterface);
    if (search.stopped) return;
  }
}

std::vector<ServedModule> FindServedModules(std::optional<uint32_t> serial) {
  std::vector<ServedModule> found;
  FindServedModules([&](const ServedModule& served) {
    // With a serial number, other modules are skipped and the first match returns false, which
    // ends the search; without one, every module is kept.
    if (serial && served.spec.serial_num != *serial) return true;
    found.push_back(served);
    return !serial;
  });
  return found;
}

aErr ConnectToServedModule(Tolvenar::Helmspire::Module& module, const ServedModule& served) {
  Tolvenar::Helmspire::aNetConfig config;
  // The link is tied to the interface where the announcement was heard.
  config.enabled = 1;  // a network link is made only for a networked module
  config.fallback = 0;
  config.localOnly = 1;
  config.networkInterface = served.networkInterface;
  const aErr err = module.setConfig(config);
  return err != aErrNone ? err : module.connectFromSpec(served.spec);
}
