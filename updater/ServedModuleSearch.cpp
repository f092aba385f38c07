#include "ServedModuleSearch.h"

#include <arpa/inet.h>

#include "aDiscovery.h"

namespace {

constexpr uint32_t kMostInterfaces = 50;

struct Search {
  std::optional<uint32_t> serial;
  uint32_t networkInterface;
  std::vector<ServedModule>* found;
};

// An announcement is somebody else's word: only a complete one for a served
// link is taken, and a module already heard elsewhere is listed once.
bool usable(const linkSpec& spec) {
  return spec.serial_num != 0 && spec.port != 0 && spec.address != 0 && spec.type >= NETWORK_USB &&
         spec.type <= NETWORK_SERIAL;
}

bool heard(const linkSpec* spec, bool* found, void* state) {
  auto* search = static_cast<Search*>(state);
  if (!usable(*spec)) return true;
  if (search->serial && spec->serial_num != *search->serial) return true;
  for (const ServedModule& known : *search->found)
    if (known.spec.serial_num == spec->serial_num) return true;
  search->found->push_back(ServedModule{*spec, search->networkInterface});
  *found = true;
  return !search->serial;
}

}  // namespace

std::vector<ServedModule> FindServedModules(std::optional<uint32_t> serial) {
  std::vector<uint32_t> interfaces{htonl(INADDR_LOOPBACK)};
  uint32_t listed[kMostInterfaces];
  const uint32_t count = aDiscovery_GetIPv4Interfaces(listed, kMostInterfaces);
  interfaces.insert(interfaces.end(), listed, listed + count);
  std::vector<ServedModule> found;
  for (uint32_t networkInterface : interfaces) {
    if (serial && !found.empty()) break;
    Search search{serial, networkInterface, &found};
    aDiscovery_Enumerate_aNetModules(heard, &search, networkInterface);
  }
  return found;
}

aErr ConnectToServedModule(Tolvenar::Helmspire::Module& module, const ServedModule& served) {
  Tolvenar::Helmspire::aNetConfig config;
  config.enabled = 1;  // a network link is made only for a networked module
  config.fallback = 0;
  config.localOnly = 1;
  config.networkInterface = served.networkInterface;
  const aErr err = module.setConfig(config);
  return err != aErrNone ? err : module.connectFromSpec(served.spec);
}
