// Creating, starting and stopping a network server on a device link.
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <new>

#include "aDebug.h"
#include "aDiscovery.h"
#include "aLinkInternal.h"
#include "aServerAuth.h"
#include "aServerInternal.h"
#include "zBeaconInterface.h"

namespace {

constexpr uint32_t kMaxInterfaces = 50;
constexpr int kBeaconReceiveMs = 100;
constexpr int kMaxFrontendMessage = 1024;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

bool is_loopback(uint32_t address) { return address == 0 || address == kLoopback; }

std::string dotted(uint32_t address) {
  char text[16] = "";
  aDiscovery_ConvertIPv4Interface(address, text, sizeof text);
  return text;
}

bool drain_everything(const aPacket*, void*) { return true; }

// A DEALER pair inside the process: one end bound, the other connected.
// inproc rather than the loopback TCP of earlier designs: nothing outside
// this process can reach it, and every peer outside it sees the same wire.
bool make_pair(zsock_t* bound, zsock_t* connected, const char* name) {
  const std::string endpoint = server_inproc_endpoint(name);
  return zsock_bind(bound, "%s", endpoint.c_str()) == 0 && zsock_connect(connected, "%s", endpoint.c_str()) == 0;
}

// Connections accepted and ended on the frontend, reported to the broker.
bool monitor_frontend(aServer* server) {
  const std::string endpoint = server_inproc_endpoint("server-monitor");
  if (zmq_socket_monitor(zsock_resolve(server->frontend), endpoint.c_str(),
                         ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0)
    return false;
  server->frontend_monitor = zsock_new(ZMQ_PAIR);
  return server->frontend_monitor && zsock_connect(server->frontend_monitor, "%s", endpoint.c_str()) == 0;
}

// The CZMQ beacon on `interface`, on the discovery port; its answer is the
// host address it will announce.
bool start_beacon(aServer* server, uint32_t interface) {
  if (!zBeaconInterface_setAndLock(dotted(interface).c_str())) return false;
  server->discovery = zactor_new(zbeacon, nullptr);
  zBeaconInterface_unlock();
  if (!server->discovery) return false;
  zsock_send(server->discovery, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
  char* host = zstr_recv(server->discovery);
  in_addr address{};
  const bool configured = host && *host && inet_pton(AF_INET, host, &address) == 1;
  zstr_free(&host);
  if (!configured) return false;
  server->host_address = address.s_addr;
  zsock_send(server->discovery, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, strlen(DISCOVERY_BEACON_FILTER));
  zsock_set_rcvtimeo(server->discovery, kBeaconReceiveMs);
  return true;
}

// Beacon discovery on a real interface, unless the server is for this host
// only: then loopback multicast.
bool configure_interface(aServer* server) {
  uint32_t interfaces[kMaxInterfaces];
  const uint32_t listed = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  if (!server->local_only && listed > 0) {
    if (is_loopback(server->network_interface)) server->network_interface = interfaces[0];
    server->beacon_mode = true;
    return start_beacon(server, server->network_interface);
  }
  server->host_address = kLoopback;
  server->beacon_mode = false;
  server->discovery = zactor_new(_serverWorker_multicastDiscovery, server);
  return server->discovery != nullptr;
}

bool bind_frontend(aServer* server) {
  if (!server->curve_certificate.empty() &&
      !aServerAuth_Secure(server->frontend, server->curve_domain, server->curve_certificate))
    return false;
  // A client frame is at most 30 bytes; a peer that sends a larger one is
  // cut off by ZeroMQ before the frame is held. The margin lets CURVE's
  // handshake and framing through.
  zsock_set_maxmsgsize(server->frontend, kMaxFrontendMessage);
  const std::string host = server->local_only ? "127.0.0.1" : dotted(server->network_interface);
  const int port = zsock_bind(server->frontend, "tcp://%s:*", host.c_str());
  if (port <= 0) return false;
  server->frontend_port = static_cast<uint16_t>(port);
  return true;
}

bool init_server(aServer* server) {
  server->frontend = zsock_new(ZMQ_ROUTER);
  server->packets_producer = zsock_new(ZMQ_DEALER);
  server->packets_broker_end = zsock_new(ZMQ_DEALER);
  server->streaming_producer = zsock_new(ZMQ_DEALER);
  server->streaming_broker_end = zsock_new(ZMQ_DEALER);
  if (!server->frontend || !server->packets_producer || !server->packets_broker_end || !server->streaming_producer ||
      !server->streaming_broker_end)
    return false;
  // The broker takes whatever waits on these without blocking.
  zsock_set_rcvtimeo(server->packets_broker_end, 0);
  zsock_set_rcvtimeo(server->streaming_broker_end, 0);
  if (!server->curve_certificate.empty()) {
    static std::atomic<unsigned> domains{0};
    server->curve_domain = "helmspire-" + std::to_string(domains++);
    if (!aServerAuth_AddDomain(server->curve_domain, server->curve_certificate, server->curve_allowed)) return false;
  }
  if (!configure_interface(server) || !monitor_frontend(server) || !bind_frontend(server) ||
      !make_pair(server->streaming_broker_end, server->streaming_producer, "server-streaming") ||
      !make_pair(server->packets_broker_end, server->packets_producer, "server-packets"))
    return false;
  zsock_set_rcvtimeo(server->frontend_monitor, 0);
  aLink_DrainPackets(server->device, drain_everything, nullptr);
  server->broker = zactor_new(_serverWorker_broker, server);
  if (!server->broker) return false;
  server_install_filter(server);
  return true;
}

void deinit_server(aServer* server) {
  // The broker first: it may open the device link again and put the filter
  // back on.
  zactor_destroy(&server->broker);
  aLink_InstallUserPacketFilter(server->device, nullptr, nullptr);
  zactor_destroy(&server->discovery);  // the multicast actor or the beacon
  if (!server->curve_domain.empty()) aServerAuth_RemoveDomain(server->curve_domain);
  server->actors_ended.load(std::memory_order_acquire);
  if (server->frontend) zmq_socket_monitor(zsock_resolve(server->frontend), nullptr, 0);
  zsock_destroy(&server->frontend_monitor);
  zsock_destroy(&server->frontend);
  zsock_destroy(&server->packets_producer);
  zsock_destroy(&server->packets_broker_end);
  zsock_destroy(&server->streaming_producer);
  zsock_destroy(&server->streaming_broker_end);
}

}  // namespace

aServer* aServer_Create(int deviceLinkId, uint32_t networkInterface, bool localOnly) {
  linkType type = INVALID;
  uint32_t serial = 0;
  if (!link_device_info(static_cast<aLinkRef>(deviceLinkId), &type, &serial)) {
    aDebug_Print(aDEBUG_SERVER, "Could not find device Item\n");
    return nullptr;
  }
  linkType announced = INVALID;
  switch (type) {
    case USB: announced = NETWORK_USB; break;
    case TCPIP: announced = NETWORK_TCPIP; break;
    case SERIAL: announced = NETWORK_SERIAL; break;
    default:
      aDebug_Print(aDEBUG_SERVER, "Unhandled linkType: %d\n", static_cast<int>(type));
      return nullptr;
  }
  aServer* server = new (std::nothrow) aServer;
  if (!server) return nullptr;
  server->device = static_cast<aLinkRef>(deviceLinkId);
  server->serial = serial;
  server->type = announced;
  server->local_only = localOnly;
  // A server for this host listens on loopback whatever interface is named,
  // and says so: its clients connect where it listens.
  server->network_interface = localOnly || is_loopback(networkInterface) ? kLoopback : networkInterface;
  return server;
}

aErr aServer_SetCurve(aServer* server, const char* serverCertificate, const char* allowedClients) {
  if (!server || !serverCertificate || !allowedClients) {
    fprintf(stderr, "helmspire: a CURVE server needs its certificate and a folder of allowed clients\n");
    return aErrParam;
  }
  if (server->started) {
    // Too late for the frontend: it would stay plain while looking secured.
    fprintf(stderr, "helmspire: CURVE must be set before the server starts\n");
    return aErrBusy;
  }
  const aErr err = aServerAuth_CheckCertificate(serverCertificate, true);
  if (err != aErrNone) return err;
  server->curve_certificate = serverCertificate;
  server->curve_allowed = allowedClients;
  return aErrNone;
}

aErr aServer_SetPlainText(aServer* server, bool plain) {
  if (!server) return aErrParam;
  if (server->started) return aErrBusy;
  server->plain_text = plain;
  return aErrNone;
}

aErr aServer_AdmitAnyLocalUser(aServer* server, bool any) {
  if (!server) return aErrParam;
  if (server->started) return aErrBusy;
  server->any_local_user = any;
  return aErrNone;
}

void server_install_filter(aServer* server) {
  aLink_InstallUserPacketFilter(server->device, _serverPacketFilter, server);
}

aErr aServer_Start(aServer* server) {
  if (!server) return aErrParam;
  if (server->started) return aErrBusy;
  if (!server->local_only && server->curve_certificate.empty() && !server->plain_text) {
    fprintf(stderr,
            "helmspire: a link server for other hosts needs CURVE keys (aServer_SetCurve), or plain text asked "
            "for (aServer_SetPlainText)\n");
    return aErrConfiguration;
  }
  server->started = true;
  if (init_server(server)) return aErrNone;
  aDebug_Print(aDEBUG_SERVER, "Could not find open port\n");
  deinit_server(server);
  return aErrResource;
}

aErr aServer_Destroy(aServer** server) {
  if (!server || !*server) return aErrParam;
  deinit_server(*server);
  delete *server;
  *server = nullptr;
  return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
  if (!server || !port) return aErrParam;
  *port = server->frontend_port;
  return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* networkInterface) {
  if (!server || !networkInterface) return aErrParam;
  *networkInterface = server->network_interface;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
  if (!server) return aErrParam;
  server->module_address = address;
  return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
  if (!server) return aErrParam;
  server->model = model;
  return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
  if (!server || !server->broker) return aErrParam;
  zsock_signal(server->broker, kFlushSignal);
  return aErrNone;
}
