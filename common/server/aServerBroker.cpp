// The server's broker: client requests in, one at a time to the sync actor
// with the asking client's identity, each reply back to the identity it
// came with; stream frames out to every subscriber; discovery beacons
// answered; clients forgotten as their connections go.
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <string>

#include "aDebug.h"
#include "aDiscovery.h"
#include "aServerInternal.h"
#include "aServerPeer.h"
#include "aServerRouting.h"
#include "aTime.h"

namespace {

// Often enough for a quiet pooled write to expire on time.
constexpr int kPollMs = 500;
constexpr uint32_t kBeaconSilenceMs = 2000;
constexpr int kBeaconIntervalMs = 100;
constexpr size_t kMonitorEventSize = 6;

struct Broker {
  aServer* server;
  ServerRouting routing;
  // Connections whose peer may drive the module (a server for this host
  // checks who is at the other end of each).
  std::set<int> admitted;
  bool checks_peers() const { return server->local_only && !server->any_local_user; }
};

void take_connection(Broker& broker, int connection) {
  if (!broker.checks_peers()) return;
  if (server_peer_admitted(connection)) {
    broker.admitted.insert(connection);
    return;
  }
  // Its frames are dropped in any case; this ends the connection too.
  aDebug_Print(aDEBUG_SERVER, "Refused a client of another user\n");
  shutdown(connection, SHUT_RDWR);
}

std::string frame_text(zframe_t* frame) {
  return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

bool send_to_client(aServer* server, const std::string& identity, const uint8_t* bytes, size_t size) {
  zframe_t* address = zframe_new(identity.data(), identity.size());
  zframe_t* content = zframe_new(bytes, size);
  const bool sent = zframe_send(&address, server->frontend, ZFRAME_MORE | ZFRAME_DONTWAIT) == 0 &&
                    zframe_send(&content, server->frontend, ZFRAME_DONTWAIT) == 0;
  zframe_destroy(&address);
  zframe_destroy(&content);
  return sent;
}

// Hands the next request to the sync actor when it is free.
void dispatch(Broker& broker) {
  std::optional<ServerRequest> request = broker.routing.Next();
  if (!request) return;
  zmsg_t* message = zmsg_new();
  zmsg_addmem(message, request->identity.data(), request->identity.size());
  for (const ServerBytes& packet : request->packets) zmsg_addmem(message, packet.data(), packet.size());
  // Only one request is ever with the sync actor, so this cannot meet a
  // full queue; were it to fail, the request alone is lost.
  if (zmsg_send(&message, broker.server->sync_broker_end) != 0) {
    aDebug_Print(aDEBUG_SERVER, "Failed to send packet out!\n");
    zmsg_destroy(&message);
    broker.routing.Done();
  }
}

// Every connection event waiting. Read before each client message: a
// connection's end is reported before a later connection can reuse its
// socket number, so no new client is mistaken for a departed one.
void take_connection_events(Broker& broker) {
  for (;;) {
    zmsg_t* event = zmsg_recv(broker.server->frontend_monitor);
    if (!event) return;
    zframe_t* head = zmsg_first(event);
    if (head && zframe_size(head) == kMonitorEventSize) {
      uint16_t kind = 0;
      int32_t connection = -1;
      memcpy(&kind, zframe_data(head), sizeof kind);
      memcpy(&connection, zframe_data(head) + sizeof kind, sizeof connection);
      if (kind == ZMQ_EVENT_ACCEPTED) {
        take_connection(broker, connection);
      } else if (kind == ZMQ_EVENT_DISCONNECTED) {
        broker.admitted.erase(connection);
        broker.routing.Forget(connection);
      }
    }
    zmsg_destroy(&event);
  }
}

// One client message: its identity, the socket it came by, one content
// frame. Received as raw parts: only they tell the socket.
void handle_request(Broker& broker) {
  take_connection_events(broker);
  void* socket = zsock_resolve(broker.server->frontend);
  zmq_msg_t part;
  zmq_msg_init(&part);
  if (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) < 0) {
    zmq_msg_close(&part);
    return;
  }
  const std::string identity(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
  ServerBytes content;
  int connection = -1;  // known from the content: the identity is the router's own
  int parts = 1;
  for (bool more = zmq_msg_more(&part); more; more = zmq_msg_more(&part)) {
    if (zmq_msg_recv(&part, socket, 0) < 0) break;
    if (++parts != 2) continue;
    connection = zmq_msg_get(&part, ZMQ_SRCFD);
    content.assign(static_cast<const uint8_t*>(zmq_msg_data(&part)),
                   static_cast<const uint8_t*>(zmq_msg_data(&part)) + zmq_msg_size(&part));
  }
  zmq_msg_close(&part);
  if (parts != 2) {
    aDebug_Print(aDEBUG_SERVER, "Bad content packet: %d frames\n", parts - 1);
    return;
  }
  if (broker.checks_peers() && !broker.admitted.count(connection)) return;
  broker.routing.Take(identity, connection, content.data(), content.size(), aTime_GetMSTicks());
}

// [identity][command][replies...] from the sync actor: the replies go to
// that identity and to nobody else.
// False when nothing was waiting.
bool route_reply(Broker& broker) {
  aServer* server = broker.server;
  zmsg_t* message = zmsg_recv(server->sync_broker_end);
  if (!message) return false;
  broker.routing.Done();
  zframe_t* identity = zmsg_pop(message);
  zframe_t* command = zmsg_pop(message);
  if (identity && command && zframe_size(command) == kServerCommandSize &&
      zframe_data(command)[0] == SERVER_CMD_INCOMING_PACKETS) {
    const std::string client = frame_text(identity);
    for (zframe_t* reply = zmsg_first(message); reply; reply = zmsg_next(message))
      if (!send_to_client(server, client, zframe_data(reply), zframe_size(reply)))
        aDebug_Print(aDEBUG_SERVER, "Failed to SENDY-SEND!\n");
  }
  zframe_destroy(&identity);
  zframe_destroy(&command);
  zmsg_destroy(&message);
  return true;
}

// False when nothing was waiting.
bool fan_out(Broker& broker) {
  aServer* server = broker.server;
  zframe_t* frame = zframe_recv(server->streaming_broker_end);
  if (!frame) return false;
  for (const std::string& subscriber : broker.routing.Subscribers())
    if (!send_to_client(server, subscriber, zframe_data(frame), zframe_size(frame)))
      aDebug_Print(aDEBUG_SERVER, "failed to send id\n");
  zframe_destroy(&frame);
  return true;
}

void answer_beacon(aServer* server) {
  char* sender = zstr_recv(server->discovery);
  zframe_t* content = sender ? zframe_recv(server->discovery) : nullptr;
  const size_t filter = strlen(DISCOVERY_BEACON_FILTER);
  const bool asked = content && zframe_size(content) >= filter &&
                     memcmp(zframe_data(content), DISCOVERY_BEACON_FILTER, filter) == 0;
  if (asked && !server->beacon_active) {
    if (server->model == 0 || !server->device_up) {
      aDebug_Print(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
    } else {
      uint8_t spec[128];
      _createNetworkSpec(server, spec);
      zsock_send(server->discovery, "sbi", "PUBLISH", spec, sizeof spec, kBeaconIntervalMs);
      server->beacon_time = aTime_GetMSTicks();
      server->beacon_active = true;
    }
  }
  zframe_destroy(&content);
  zstr_free(&sender);
}

// False when the broker must end.
bool take_pipe(Broker& broker, zsock_t* pipe) {
  zmsg_t* message = zmsg_recv(pipe);
  const bool flush = message && zmsg_signal(message) == kFlushSignal;
  zmsg_destroy(&message);
  if (flush) {
    aDebug_Print(aDEBUG_SERVER, "Flushing FIFO\n");
    broker.routing.Flush();
  }
  return flush;
}

}  // namespace

void _serverWorker_broker(zsock_t* pipe, void* argument) {
  aServer* server = static_cast<aServer*>(argument);
  zpoller_t* poller = zpoller_new(pipe, server->sync_broker_end, server->frontend, server->streaming_broker_end,
                                  server->frontend_monitor, nullptr);
  if (server->beacon_mode) zpoller_add(poller, server->discovery);
  server->beacon_time = 0;
  server->beacon_active = false;
  Broker broker{server, {}, {}};
  zsock_signal(pipe, 0);
  for (bool running = true; running;) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == pipe) running = take_pipe(broker, pipe);
    else if (!which && zpoller_terminated(poller)) running = false;
    else if (which && which == server->discovery) answer_beacon(server);
    else if (which == server->frontend) handle_request(broker);
    // The poller names one socket at a time: whatever else waits is taken
    // too, so that a flood of requests holds up no reply or stream frame.
    while (route_reply(broker)) {
    }
    while (fan_out(broker)) {
    }
    take_connection_events(broker);
    broker.routing.Expire(aTime_GetMSTicks());
    dispatch(broker);
    if (server->beacon_active && aTime_GetMSTicks() - server->beacon_time > kBeaconSilenceMs) {
      zstr_send(server->discovery, "SILENCE");
      server->beacon_active = false;
    }
  }
  zpoller_destroy(&poller);
  server_actor_ends(server);
}
