// The server's broker: client requests in, one at a time onto the device
// link, the module's answer back to the client that asked and to nobody
// else; stream frames out to every subscriber; discovery beacons answered;
// clients forgotten as their connections go.
//
// The broker itself puts each request on the device link and takes the
// module's packets straight from the link's input worker: a separate sync
// actor waiting on the link's input queue cost two more thread hand-overs
// on every round trip.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "aDebug.h"
#include "aDiscovery.h"
#include "aServerDevice.h"
#include "aServerInternal.h"
#include "aServerPeer.h"
#include "aServerReplies.h"
#include "aServerRouting.h"
#include "aTime.h"

namespace {

// Often enough to see the device link fail within its 200 ms grace and a
// quiet pooled write expire on time; idle, ten wake-ups a second.
constexpr int kPollMs = 100;
constexpr uint32_t kBeaconSilenceMs = 2000;
constexpr int kBeaconIntervalMs = 100;
// After a message the next one usually follows within microseconds (the
// module's answer to a request, a client's next request after an answer):
// looking again for this long is cheaper than sleeping and being woken.
constexpr std::chrono::microseconds kBusyPollWindow{200};
constexpr int kRequestsPerTurn = 64;
constexpr size_t kMonitorEventSize = 6;

constexpr uint32_t kReplyWaitMs = 2000;

// The request with the module, and its answer so far.
struct InFlight {
  std::string identity;
  ServerReplyCollector answer;
  uint32_t deadline;
};

struct Broker {
  aServer* server;
  ServerRouting routing;
  ServerDevice device;
  std::optional<InFlight> asked;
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

bool send_to_client(aServer* server, const std::string& identity, const uint8_t* bytes, size_t size) {
  zframe_t* address = zframe_new(identity.data(), identity.size());
  zframe_t* content = zframe_new(bytes, size);
  const bool sent = zframe_send(&address, server->frontend, ZFRAME_MORE | ZFRAME_DONTWAIT) == 0 &&
                    zframe_send(&content, server->frontend, ZFRAME_DONTWAIT) == 0;
  zframe_destroy(&address);
  zframe_destroy(&content);
  return sent;
}

// Sends the answer gathered so far to the client that asked (nothing when
// the module gave none: the client's link times out on its side).
void finish(Broker& broker) {
  if (!broker.asked) return;
  for (const ServerBytes& reply : broker.asked->answer.Packets())
    if (!send_to_client(broker.server, broker.asked->identity, reply.data(), reply.size()))
      aDebug_Print(aDEBUG_SERVER, "Failed to SENDY-SEND!\n");
  if (broker.asked->answer.Packets().empty()) aDebug_Print(aDEBUG_SERVER, "Failed to AWAIT packet\n");
  broker.asked.reset();
  broker.routing.Done();
}

// Puts the next request on the device link when none is out.
void dispatch(Broker& broker) {
  while (!broker.asked) {
    std::optional<ServerRequest> request = broker.routing.Next();
    if (!request) return;
    aPacket last;
    const bool delivered = broker.device.Put(request->packets);
    server_read_frame(request->packets.back().data(), request->packets.back().size(), &last);
    if (delivered && server_awaits_reply(&last)) {
      broker.asked.emplace(InFlight{std::move(request->identity), ServerReplyCollector(last),
                                    aTime_GetMSTicks() + kReplyWaitMs});
      return;
    }
    if (!delivered) aDebug_Print(aDEBUG_SERVER, "SERVER_CMD_DROPPED_PACKET\n");
    broker.routing.Done();
  }
}

// A packet from the module: part of the answer to the request out, or
// nobody's (it came unasked, or after its request's wait).
bool take_module_packet(Broker& broker) {
  zframe_t* frame = zframe_recv(broker.server->packets_broker_end);
  if (!frame) return false;
  aPacket packet;
  if (server_read_frame(zframe_data(frame), zframe_size(frame), &packet) && broker.asked &&
      broker.asked->answer.Offer(packet) && broker.asked->answer.Complete())
    finish(broker);
  zframe_destroy(&frame);
  return true;
}

// The wait for an answer ends at its deadline, or at once when the device
// link fails.
void check_wait(Broker& broker, uint32_t now) {
  if (broker.asked && (static_cast<int32_t>(now - broker.asked->deadline) >= 0 || broker.device.Failing()))
    finish(broker);
}

int poll_ms(const Broker& broker, uint32_t now) {
  if (!broker.asked) return kPollMs;
  const int32_t left = static_cast<int32_t>(broker.asked->deadline - now);
  return left <= 0 ? 0 : std::min(left, kPollMs);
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
// False when nothing was waiting.
bool handle_request(Broker& broker) {
  take_connection_events(broker);
  void* socket = zsock_resolve(broker.server->frontend);
  zmq_msg_t part;
  zmq_msg_init(&part);
  if (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) < 0) {
    zmq_msg_close(&part);
    return false;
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
  } else if (!broker.checks_peers() || broker.admitted.count(connection)) {
    broker.routing.Take(identity, connection, content.data(), content.size(), aTime_GetMSTicks());
  }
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
  zpoller_t* poller = zpoller_new(pipe, server->packets_broker_end, server->frontend, server->streaming_broker_end,
                                  server->frontend_monitor, nullptr);
  if (server->beacon_mode) zpoller_add(poller, server->discovery);
  server->beacon_time = 0;
  server->beacon_active = false;
  Broker broker{server, {}, ServerDevice(server), std::nullopt, {}};
  zsock_signal(pipe, 0);
  // On a single core nothing can arrive while this thread looks.
  static const bool busy_polling = std::thread::hardware_concurrency() > 1;
  auto last_message = std::chrono::steady_clock::now() - kBusyPollWindow;
  for (bool running = true; running;) {
    const bool looking = busy_polling && std::chrono::steady_clock::now() - last_message < kBusyPollWindow;
    void* which = zpoller_wait(poller, looking ? 0 : poll_ms(broker, aTime_GetMSTicks()));
    if (which) {
      last_message = std::chrono::steady_clock::now();
    } else if (looking && !zpoller_terminated(poller)) {
      std::this_thread::yield();
      continue;
    }
    if (which == pipe) running = take_pipe(broker, pipe);
    else if (!which && zpoller_terminated(poller)) running = false;
    else if (which && which == server->discovery) answer_beacon(server);
    // A pooled write arrives as a burst of frames: taken together, and
    // bounded so that the module's packets wait for no flood.
    for (int taken = 0; which == server->frontend && taken < kRequestsPerTurn && handle_request(broker); ++taken) {
    }
    // The poller names one socket at a time: whatever else waits is taken
    // too, so that a flood of requests holds up no reply or stream frame.
    while (take_module_packet(broker)) {
    }
    while (fan_out(broker)) {
    }
    take_connection_events(broker);
    const uint32_t now = aTime_GetMSTicks();
    check_wait(broker, now);
    broker.device.Check(now);
    broker.routing.Expire(now);
    dispatch(broker);
    if (server->beacon_active && aTime_GetMSTicks() - server->beacon_time > kBeaconSilenceMs) {
      zstr_send(server->discovery, "SILENCE");
      server->beacon_active = false;
    }
  }
  zpoller_destroy(&poller);
  server_actor_ends(server);
}
