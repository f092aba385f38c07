// Finding modules: attached directly (USB, TCP/IP) or on the I2C network
// behind a router module.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "ModuleConnection.h"
#include "ModuleLock.h"
#include "I2CClass.h"
#include "Log.h"
#include "PermissionHints.h"
#include "ServedModuleSearch.h"
#include "SystemClass.h"
#include "Updater.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aVersion.h"

using Tolvenar::Helmspire::I2CClass;
using Tolvenar::Helmspire::Module;
using Tolvenar::Helmspire::SystemClass;

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr uint8_t kFirstAddress = 2;
constexpr uint8_t kLastAddress = 252;
constexpr uint8_t kI2CSpeed = 3;
// Longer names are cut: a name is for showing, and a module that sends an
// endless one must not cost its listing.
constexpr size_t kNameBuffer = 256;

// A USB module's device stays open while its answer is passed on, so it is
// asked only once the enumeration is over; a TCP module is asked at once,
// while the search still waits for the others, and asked again at the end
// when its port did not take the connection (a module that has just
// restarted answers the search before its port is back).
struct DeviceSearch {
  bool ask_at_once;
  // Asks the module and passes it on; false when its port did not take the
  // connection.
  std::function<bool(DeviceInfo&)> settle;
  std::vector<DeviceInfo> later;
};

bool _discovered_device(const linkSpec* spec, bool* found, void* state) {
  auto* search = static_cast<DeviceSearch*>(state);
  DeviceInfo info;
  memcpy(&info.spec, spec, sizeof info.spec);
  *found = true;
  if (!search->ask_at_once || !search->settle(info)) search->later.push_back(std::move(info));
  return true;
}

uint32_t _get_build_number(Module& module) {
  uint32_t build = 0;
  return module.getBuild(&build) == aErrNone ? build : 0;
}

aErr _get_version(Module& module, DeviceInfo& info) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t version = 0;
  aErr err = system.getVersion(&version);
  if (err != aErrNone) return err;
  info.major = static_cast<uint8_t>(aVersion_ParseMajor(version));
  info.minor = static_cast<uint8_t>(aVersion_ParseMinor(version));
  info.patch = aVersion_ParsePatch(version);
  uint8_t address = 0;
  if ((err = system.getModule(&address)) != aErrNone) return err;
  info.spec.module = address;
  if ((err = system.getRouter(&address)) != aErrNone) return err;
  info.spec.router = address;
  return aErrNone;
}

// Names exist from firmware 2.10.4 on; older modules keep an empty one.
aErr _get_device_name(Module& module, DeviceInfo& info) {
  // Clamped, not cut: patch 260 is still past 4.
  const uint8_t patch = static_cast<uint8_t>(std::min<uint32_t>(info.patch, 255));
  if (!aVersion_IsAtLeastCompare(info.major, info.minor, patch, 2, 10, 4)) return aErrNone;
  SystemClass system;
  system.init(&module, 0);
  uint8_t name[kNameBuffer];
  size_t count = 0;
  const aErr err = system.getName(name, sizeof name, &count);
  if (err != aErrNone && err != aErrMemory) return err;  // aErrMemory: the name filled the buffer
  info.device_name.assign(reinterpret_cast<const char*>(name), count);
  return aErrNone;
}

struct LinkTypeSearch {
  uint32_t serial;
  linkType type;
};

bool _discovered_link(const linkSpec* spec, bool* found, void* state) {
  auto* search = static_cast<LinkTypeSearch*>(state);
  *found = true;
  if (spec->serial_num != search->serial) return true;
  Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_num,
           spec->type);
  search->type = static_cast<linkType>(spec->type);
  return false;
}

linkType _discover_link_type(uint32_t serial) {
  LinkTypeSearch search{serial, INVALID};
  aDiscovery_EnumerateModules(USB, _discovered_link, &search, kLoopback);
  if (search.type == INVALID) aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, kLoopback);
  return search.type;
}

void query_device(Module& module, DeviceInfo& info) {
  info.build_number = _get_build_number(module);
  info.error = _get_version(module, info);
  if (info.error == aErrNone) info.error = _get_device_name(module, info);
}

// One address of the router's network: a module that answers the probe and
// its serial-number query is listed.
bool probe_address(UpdaterDisplayInterface& display, Module& router, I2CClass& i2c,
                   const linkSpec& routerSpec, uint32_t routerSerial, linkType type, uint8_t address,
                   std::vector<DeviceInfo>& list) {
  Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
  const uint8_t probe[2] = {0, 0};
  if (i2c.write(address, sizeof probe, probe) != aErrNone) return false;
  Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
  Module module(address, false, 0);
  if (_disableEther(module, display) != aErrNone) return false;
  if (module.connectThroughLinkModule(&router) != aErrNone) return false;
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0;
  if (system.getSerialNumber(&serial) != aErrNone) {
    module.disconnect();
    return false;
  }
  Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
  DeviceInfo info;
  memcpy(info.spec.transport_bytes, routerSpec.transport_bytes, sizeof info.spec.transport_bytes);
  info.spec.type = type;
  info.spec.serial_num = serial;
  info.spec.router = router.getModuleAddress();
  info.spec.router_serial = routerSerial;
  info.module_address = address;
  info.build_number = _get_build_number(module);
  info.error = _get_version(module, info);
  uint8_t model = 0;
  const aErr modelErr = system.getModel(&model);
  if (modelErr != aErrNone) {
    info.error = modelErr;
  } else {
    info.spec.model = model;
    info.model_name = aDefs_GetModelName(model);
  }
  module.disconnect();
  list.push_back(std::move(info));
  return true;
}

// A module another run is updating is not asked: it would not answer in
// time, and asking could only disturb the update.
bool held_by_another_run(const std::string& storageDirectory, DeviceInfo& info) {
  std::optional<std::string> holder = ModuleLock::Holder(storageDirectory, info.spec.serial_num);
  if (!holder) return false;
  info.error = aErrBusy;
  info.in_use_by = *holder;
  return true;
}

}  // namespace

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
  std::vector<DeviceInfo> list;
  Discover_Devices(type, [&](DeviceInfo&& info) { list.push_back(std::move(info)); });
  return list;
}

void Updater::Discover_Devices(linkType type, const DeviceFound& found) {
  if (type == NETWORK) return Discover_ServedDevices(found);
  const std::vector<linkType> transports =
      type != INVALID ? std::vector<linkType>{type} : std::vector<linkType>{USB, TCPIP};
  for (linkType transport : transports) {
    DeviceSearch search{transport == TCPIP,
                        [&](DeviceInfo& info) {
                          Query_Device(info);
                          if (info.error == aErrConnection) return false;
                          found(std::move(info));
                          return true;
                        },
                        {}};
    aDiscovery_EnumerateModules(transport, _discovered_device, &search, kLoopback);
    for (DeviceInfo& info : search.later) {
      Query_Device(info);
      found(std::move(info));
    }
  }
  if (type != TCPIP) HintUsbPermission(display_);
}

void Updater::Query_Device(DeviceInfo& info) {
  info.error = aErrNone;
  info.model_name = aDefs_GetModelName(info.spec.model);
  if (held_by_another_run(storageDirectory_, info)) return;
  Module module(2, 0);
  if (_disableEther(module, display_) != aErrNone) return;
  info.error = module.connectFromSpec(info.spec);
  if (info.error == aErrNone) query_device(module, info);
  module.disconnect();
}

// Each module is asked once the search is over: the beacon search listens
// for a fixed time, and a server slow to answer (or refusing this host)
// would take that time from the others.
void Updater::Discover_ServedDevices(const DeviceFound& found) {
  for (const ServedModule& served : FindServedModules()) {
    DeviceInfo info;
    info.spec = served.spec;
    info.model_name = aDefs_GetModelName(info.spec.model);
    if (!held_by_another_run(storageDirectory_, info)) {
      // The announcement names the module's address: asking for it again
      // would wait four reply times on a server that does not admit us.
      const uint8_t address = static_cast<uint8_t>(served.spec.module);
      Module module(address != 0 ? address : 2, address == 0, 0);
      info.error = ConnectToServedModule(module, served);
      // One unanswered question tells a refusal: the others would only wait
      // their time out too.
      if (info.error == aErrNone && !ModuleAnswersAs(module, served.spec.serial_num)) info.error = aErrTimeout;
      if (info.error == aErrNone) query_device(module, info);
      module.disconnect();
    }
    found(std::move(info));
  }
}

std::vector<DeviceInfo> Updater::Discover_HSNetwork_Devices(uint32_t routerSerial, linkType type) {
  std::vector<DeviceInfo> list;
  if (type == INVALID) type = _discover_link_type(routerSerial);
  linkSpec* found = aDiscovery_FindModule(type, routerSerial, kLoopback);
  if (!found) {
    if (type != TCPIP) HintUsbPermission(display_);
    return list;
  }
  const linkSpec spec = *found;
  aLinkSpec_Destroy(&found);

  Log::log(DEBUG_Updater, "Found Link Module");
  Module router(2, 0);
  if (_disableEther(router, display_) != aErrNone) return list;
  const aErr err = router.connectFromSpec(spec);
  if (err != aErrNone) {
    display_.message(UpdaterDisplayInterface::Error, "Error %d on connectFromSpec", err);
    return list;
  }
  SystemClass system;
  system.init(&router, 0);
  const aErr routed = system.routeToMe(1);
  if (routed != aErrNone) {
    display_.message(UpdaterDisplayInterface::Error, "Error %d on route to me", routed);
  } else {
    I2CClass i2c;
    i2c.init(&router, 0);
    i2c.setSpeed(kI2CSpeed);
    for (unsigned address = kFirstAddress; address <= kLastAddress; address += 2) {
      if (address == router.getModuleAddress()) continue;
      probe_address(display_, router, i2c, spec, routerSerial, type, static_cast<uint8_t>(address),
                    list);
    }
    system.routeToMe(0);
  }
  router.disconnect();
  return list;
}
