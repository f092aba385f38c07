// Discovery by link type, finding one module, and interface helpers.
#include "aDiscovery.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>

#include "aDebug.h"

namespace {

// What a find looks for: the record to fill with the match, whose serial number is the one wanted
// unless any is set.
struct Wanted {
  linkSpec* spec;
  bool any;  // the first non-zero serial number rather than a given one
};

bool take_wanted(const linkSpec* found, bool* taken, void* user) {
  Wanted* wanted = static_cast<Wanted*>(user);
  // Returning true skips this module and keeps enumerating. On a match the module is copied over
  // the wanted record and false stops the search, so only the first match is kept.
  if (wanted->any ? found->serial_num == 0 : found->serial_num != wanted->spec->serial_num) return true;
  memcpy(wanted->spec, found, sizeof(linkSpec));
  *taken = true;
  return false;
}

linkSpec* find(linkType type, uint32_t serial, bool any, uint32_t networkInterface) {
  linkSpec* spec = aLinkSpec_Create(type);
  if (!spec) return nullptr;
  spec->serial_num = serial;
  Wanted wanted{spec, any};
  // When the callback took nothing, the record is passed to aLinkSpec_Destroy by address before
  // being returned.
  if (aDiscovery_EnumerateModules(type, take_wanted, &wanted, networkInterface) == 0)
    aLinkSpec_Destroy(&spec);
  return spec;
}

}  // namespace

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* user,
                                    uint32_t networkInterface) {
  if (!callback) return 0;
  // USB and TCPIP have their own searches. All four network types go to the link-server search,
  // which is not given the type.
  switch (type) {
    case USB: return aDiscovery_EnumerateUSB(type, callback, user);
    case TCPIP: return aDiscovery_EnumerateTCPIP(type, callback, user, networkInterface);
    case NETWORK:
    case NETWORK_USB:
    case NETWORK_TCPIP:
    case NETWORK_SERIAL: return aDiscovery_Enumerate_aNetModules(callback, user, networkInterface);
    default: return 0;  // INVALID, SERIAL and anything above 7
  }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
  return find(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  return find(type, 0, true, networkInterface);
}

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t max) {
  if (!list) return 0;
  ziflist_t* interfaces = ziflist_new();
  if (!interfaces) return 0;
  uint32_t count = 0;
  for (const char* name = ziflist_first(interfaces); name && count < max; name = ziflist_next(interfaces)) {
    aDebug_Print(aDEBUG_DISCOVERY, "New Interface: %s\n", name);
    in_addr address{};
    // Interfaces whose address is not IPv4 text are skipped without using a slot of the list.
    if (inet_pton(AF_INET, ziflist_address(interfaces), &address) != 1) continue;
    list[count++] = address.s_addr;
  }
  ziflist_destroy(&interfaces);
  aDebug_Print(aDEBUG_DISCOVERY, "aDiscovery_GetIPv4Interfaces count: %d\n", static_cast<int>(count));
  return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t length) {
  if (!buffer || length < INET_ADDRSTRLEN) return 0;
  memset(buffer, 0, length);
  in_addr in{};
  in.s_addr = address;
  if (!inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(length))) return 0;
  return strlen(buffer);
}
