// Answers to link-server discovery: the record a client connects with, and
// the loopback multicast responder of a server for this host only.
#include <arpa/inet.h>

#include <cstring>

#include "aDebug.h"
#include "aDiscovery.h"
#include "aLinkSpec.h"
#include "aMulticast.h"
#include "aServerInternal.h"

namespace {

constexpr int kPortTries = 50;
constexpr uint32_t kRequest = aDISCOVERY_LOCAL_REQUEST;

uint32_t group_address() {
  in_addr group{};
  inet_pton(AF_INET, aDISCOVERY_LOCAL_GROUP, &group);
  return group.s_addr;
}

// The first free request port 9850 + j, and the reply port 9950 + j.
bool open_ports(aMulticast** requests, aMulticast** replies) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  const uint32_t group = group_address();
  for (int attempt = 0; attempt < kPortTries && !*replies; ++attempt) {
    for (int j = 0; j < aDISCOVERY_LOCAL_PORTS && !*requests; ++j) {
      *requests = aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_LOCAL_PORT + j), false);
      if (*requests) *replies = aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_LOCAL_REPLY_PORT + j), true);
      if (*requests && !*replies) aMulticast_Destroy(requests);
      if (*replies) break;
    }
  }
  return *replies != nullptr;
}

}  // namespace

void _createNetworkSpec(const aServer* server, uint8_t* bytes) {
  linkSpec spec;
  memset(&spec, 0, sizeof spec);
  spec.type = server->type;
  spec.serial_num = server->serial;
  spec.module = server->module_address;
  spec.model = server->model;
  spec.address = server->host_address;
  spec.port = server->frontend_port;
  memcpy(bytes, &spec, sizeof spec);
  aDebug_Print(aDEBUG_BEACON_GUARD, "linkSpec: SN 0x%08X type %u port %u\n", spec.serial_num, spec.type, spec.port);
}

void _serverWorker_multicastDiscovery(zsock_t* pipe, void* argument) {
  aServer* server = static_cast<aServer*>(argument);
  aMulticast* requests = nullptr;
  aMulticast* replies = nullptr;
  if (!open_ports(&requests, &replies)) aDebug_Print(aDEBUG_SERVER, "No free multicast discovery port\n");
  zsock_signal(pipe, 0);
  zpoller_t* poller = zpoller_new(pipe, nullptr);
  for (;;) {
    uint8_t question[4];
    uint32_t word = 0;
    if (requests && aMulticast_Receive(requests, question, sizeof question) == sizeof question &&
        (memcpy(&word, question, sizeof word), word == kRequest)) {
      if (server->model == 0 || !server->device_up) {
        aDebug_Print(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
      } else {
        uint8_t spec[sizeof(linkSpec)];
        _createNetworkSpec(server, spec);
        aMulticast_Send(replies, spec, sizeof spec);
      }
    }
    // Only a look at the pipe: a request arriving while we slept here would
    // be answered up to a second late, at the edge of the asker's patience.
    void* which = zpoller_wait(poller, requests ? 0 : 1000);
    if (which == pipe || zpoller_terminated(poller)) break;
  }
  zpoller_destroy(&poller);
  if (requests) aMulticast_Destroy(&requests);
  if (replies) aMulticast_Destroy(&replies);
  server_actor_ends(server);
}
