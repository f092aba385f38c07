// Link-server discovery: over loopback multicast for servers on this host,
// or by CZMQ beacon on a chosen interface for servers elsewhere.
#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "aDebug.h"
#include "aDiscovery.h"
#include "aMulticast.h"
#include "aTime.h"
#include "zBeaconInterface.h"

namespace {

// The beacon search runs 22 slots of 100 ms, so it ends about 2.2 s after it starts, however many
// beacons arrive.
constexpr int kBeaconPasses = 22;
constexpr int kBeaconIntervalMs = 100;
constexpr uint32_t kMaxInterfaces = 50;
// Loopback in network byte order, the order in which interface values and reply addresses are
// compared.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// The specs one search has reported: the same server answering twice is
// reported once.
class SeenList {
 public:
  // Two replies are the same server when serial number, address, port and type all match. The
  // check is a linear scan over what this search has already reported.
  bool IsNew(const linkSpec& spec) const {
    for (const linkSpec& seen : seen_)
      if (seen.serial_num == spec.serial_num && seen.address == spec.address && seen.port == spec.port &&
          seen.type == spec.type)
        return false;
    return true;
  }
  void Add(const linkSpec& spec) { seen_.push_back(spec); }

 private:
  std::vector<linkSpec> seen_;
};

uint32_t group_address() {
  in_addr group{};
  inet_pton(AF_INET, aDISCOVERY_LOCAL_GROUP, &group);
  return group.s_addr;
}

// Walks the 50 request ports from 9850. Each port a server holds gets one request, and one reply
// is read from the matching reply port: port 9853 is asked, and its answer comes on 9953.
uint8_t local_discovery(aDiscoveryCallback callback, void* user) {
  linkSpec* reply = aLinkSpec_Create(NETWORK);
  if (!reply) return 0;
  SeenList seen;
  uint8_t count = 0;
  bool go_on = true;
  const uint32_t group = group_address();
  for (int i = 0; i < aDISCOVERY_LOCAL_PORTS && go_on; ++i) {
    // A port we can take is a port no server holds.
    aMulticast* probe = aMulticast_Create(kLoopback, group, static_cast<uint16_t>(aDISCOVERY_LOCAL_PORT + i), false);
    if (probe) {
      aMulticast_Destroy(&probe);
      continue;
    }
    aMulticast* replies =
        aMulticast_Create(kLoopback, group, static_cast<uint16_t>(aDISCOVERY_LOCAL_REPLY_PORT + i), false);
    aMulticast* request = aMulticast_Create(kLoopback, group, static_cast<uint16_t>(aDISCOVERY_LOCAL_PORT + i), true);
    // The request word aDISCOVERY_LOCAL_REQUEST, least significant byte first.
    const uint8_t question[4] = {0xBA, 0xDC, 0xCD, 0xAB};
    if (replies && request && aMulticast_Send(request, question, sizeof question) >= 0) {
      // Only a reply exactly one linkSpec long counts, and each port yields at most one reply.
      const int received = aMulticast_Receive(replies, reply, sizeof(linkSpec));
      if (received == static_cast<int>(sizeof(linkSpec)) && seen.IsNew(*reply)) {
        // In local mode only servers reporting the loopback address are passed on. Others are
        // neither reported nor added to the seen list.
        if (reply->address != kLoopback) {
          aDebug_Print(aDEBUG_DISCOVERY, "We are in local mode, ignoring(2)");
        } else {
          aDebug_Print(aDEBUG_DISCOVERY, "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - Type: %d\n",
                       reply->serial_num, static_cast<int>(reply->port), static_cast<int>(reply->address),
                       static_cast<int>(reply->type));
          seen.Add(*reply);
          bool found = false;
          // The callback's false ends the walk over the remaining ports.
          go_on = callback(reply, &found, user);
          if (found) ++count;
        }
      } else if (received != -1 && received != static_cast<int>(sizeof(linkSpec))) {
        aDebug_Print(aDEBUG_DISCOVERY, "Unknown Error sending request message: %d\n", received);
      }
    }
    if (replies) aMulticast_Destroy(&replies);
    if (request) aMulticast_Destroy(&request);
  }
  aLinkSpec_Destroy(&reply);
  return count;
}

uint8_t beacon_discovery(aDiscoveryCallback callback, void* user) {
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (!beacon) return 0;
  // CONFIGURE is answered with the hostname the beacon will use, which must be read before further
  // commands.
  zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
  char* hostname = zstr_recv(beacon);
  aDebug_Print(aDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n",
               hostname ? hostname : "", aDISCOVERY_BEACON_PORT);
  zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER, strlen(DISCOVERY_BEACON_FILTER),
             kBeaconIntervalMs);
  // An empty subscription prefix receives every beacon; payload sizes are checked below instead.
  zsock_send(beacon, "sb", "SUBSCRIBE", "", 0);
  SeenList seen;
  uint8_t count = 0;
  bool go_on = true;
  // The passes are slots of time, not beacons received: counted per beacon,
  // a busy network (each server beacons ten times a second) ended the
  // search before every server had been heard.
  const uint32_t end = aTime_GetMSTicks() + kBeaconPasses * kBeaconIntervalMs;
  // Each receive waits at most one interval and never past the deadline. The remaining time falls
  // to zero or below once the deadline passes, which ends the loop.
  for (int32_t left; go_on && (left = static_cast<int32_t>(end - aTime_GetMSTicks())) > 0;) {
    zsock_set_rcvtimeo(beacon, std::min<int32_t>(left, kBeaconIntervalMs));
    char* sender = zstr_recv(beacon);
    // A receive timeout returns null; the loop then checks the deadline again.
    if (!sender) continue;
    zframe_t* payload = zframe_recv(beacon);
    // Frames that are not exactly one linkSpec are dropped. The spec is copied out because the
    // frame is destroyed at the end of this pass.
    if (payload && zframe_size(payload) == sizeof(linkSpec)) {
      linkSpec spec;
      memcpy(&spec, zframe_data(payload), sizeof spec);
      if (seen.IsNew(spec)) {
        aDebug_Print(aDEBUG_DISCOVERY,
                     "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: %d - Model: %d\n",
                     spec.serial_num, static_cast<int>(spec.port), static_cast<int>(spec.address),
                     static_cast<int>(spec.type), static_cast<int>(spec.model));
        seen.Add(spec);
        bool found = false;
        go_on = callback(&spec, &found, user);
        if (found) ++count;
      }
    }
    zframe_destroy(&payload);
    zstr_free(&sender);
  }
  aDebug_Print(aDEBUG_DISCOVERY, "Done with discovery");
  zstr_sendx(beacon, "SILENCE", nullptr);
  zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  zactor_destroy(&beacon);
  zstr_free(&hostname);
  return count;
}

}  // namespace

uint8_t aDiscovery_Enumerate_aNetModules(aDiscoveryCallback callback, void* user,
                                         uint32_t networkInterface) {
  if (!callback) return 0;
  // 0 and loopback both choose the local multicast search.
  const bool local = networkInterface == 0 || networkInterface == kLoopback;
  uint32_t interfaces[kMaxInterfaces];
  const uint32_t listed = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  uint8_t count = 0;
  // With no IPv4 interface listed, the local search runs even when another interface was asked
  // for.
  if (local || listed == 0) {
    count = local_discovery(callback, user);
  } else {
    char text[16];
    aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text);
    // The beacon search runs only if the interface could be set, and the previous setting is
    // restored afterwards. Otherwise nothing is searched and the count stays 0.
    if (zBeaconInterface_backupSetAndLock(text)) {
      count = beacon_discovery(callback, user);
      zBeaconInterface_restoreAndUnlock();
    }
  }
  aDebug_Print(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_aNetModules found count: %d\n", count);
  return count;
}
