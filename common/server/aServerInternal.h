#pragma once

// The server's state, shared by its actors. Each socket belongs to exactly
// one thread: the frontend, its monitor and the broker ends of the pairs to
// the broker; the producers to the device link's input worker. Threads meet
// only through messages.
#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "aLink.h"
#include "aLinkType.h"
#include "aServer.h"

// Broker pipe signal: drop every queued request.
constexpr uint8_t kFlushSignal = 5;
constexpr size_t kStreamBufferSize = 4096;
constexpr size_t kStreamFlushAbove = 4065;

struct aServer {
  aLinkRef device = 0;
  uint32_t serial = 0;
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> module_address{0};
  linkType type = INVALID;
  bool local_only = true;
  uint32_t network_interface = 0;  // network order
  uint32_t beacon_time = 0;        // broker only
  bool beacon_active = false;      // broker only
  zactor_t* broker = nullptr;
  zactor_t* discovery = nullptr;
  bool beacon_mode = false;
  uint16_t frontend_port = 0;
  zsock_t* frontend = nullptr;
  // Connections coming and going on the frontend, as ZeroMQ reports them.
  zsock_t* frontend_monitor = nullptr;
  // The pairs inside the process are inproc: a TCP port on loopback would
  // let any local process take requests meant for the module. The module's
  // packets reach the broker straight from the device link's input worker:
  // stream packets gathered into frames, every other packet at once.
  zsock_t* streaming_producer = nullptr;
  zsock_t* streaming_broker_end = nullptr;
  zsock_t* packets_producer = nullptr;
  zsock_t* packets_broker_end = nullptr;
  uint8_t stream_buffer[kStreamBufferSize] = {};  // input worker only
  uint16_t stream_buffer_length = 0;
  uint32_t host_address = 0;  // network order
  // The served device link is in working order; while it is not, the
  // module is not announced and requests are dropped at once.
  std::atomic<bool> device_up{true};
  // Authenticated mode: the server's certificate, its allowed clients and
  // its own domain in the process's ZAP handler.
  std::string curve_certificate;
  std::string curve_allowed;
  std::string curve_domain;
  // A server for other hosts without keys serves only when asked to in so
  // many words.
  bool plain_text = false;
  // A server for this host admits processes of its own user and of root,
  // unless any local user was allowed.
  bool any_local_user = false;
  bool started = false;
  // Each actor counts itself out as it ends: an ordering that tools which
  // cannot see inside ZeroMQ's own hand-overs can see too.
  std::atomic<int> actors_ended{0};
};

// Called by each actor as it ends.
inline void server_actor_ends(aServer* server) { server->actors_ended.fetch_add(1, std::memory_order_release); }

// A client frame as a packet: 2 to 30 bytes, its length byte matching.
bool server_read_frame(const uint8_t* bytes, size_t size, aPacket* packet);
// A new inproc endpoint name, for a pair of sockets inside the process.
std::string server_inproc_endpoint(const char* name);
// A packet's wire form as a frame.
zframe_t* server_packet_frame(const aPacket* packet);
// The device link's packet filter goes on (again, after the link was
// reopened).
void server_install_filter(aServer* server);

// Actors and the device link's packet filter.
void _serverWorker_broker(zsock_t* pipe, void* server);
void _serverWorker_multicastDiscovery(zsock_t* pipe, void* server);
// Runs on the device link's input worker: every packet of the module goes
// to the broker (heartbeats excepted, which the link answers).
bool _serverPacketFilter(const aPacket* packet, void* server);
// The 128-byte linkSpec discovery announces.
void _createNetworkSpec(const aServer* server, uint8_t* spec);
