// The server's broker: client requests in, replies back to the client that
// asked, stream frames out to every subscriber, discovery beacons answered.
#include <cstring>
#include <deque>
#include <list>
#include <vector>

#include "aDebug.h"
#include "aDiscovery.h"
#include "aPacket.h"
#include "aServerInternal.h"
#include "aTime.h"
#include "aUEI.h"

namespace {

constexpr int kPollMs = 1000;
constexpr uint32_t kBeaconSilenceMs = 2000;
constexpr int kBeaconIntervalMs = 100;
constexpr uint32_t kPoolTimeToLive = 2000;
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kStreamEnableSize = 7;
constexpr uint8_t kFullBytesPacket = 28;
constexpr uint8_t kSequenceMask = 0x7F;

struct Pool {
  zframe_t* identity;
  std::vector<aPacket*> packets;
  uint8_t count;  // sequence number of the last packet accepted
  uint32_t ttl;
};

struct Broker {
  aServer* server;
  std::vector<zframe_t*> subscribers;
  std::deque<zframe_t*> replies;  // one identity per expected reply, oldest first
  std::list<Pool> pools;

  ~Broker() {
    for (zframe_t* frame : subscribers) zframe_destroy(&frame);
    for (zframe_t* frame : replies) zframe_destroy(&frame);
    while (!pools.empty()) DropPool(pools.begin());
  }
  void DropPool(std::list<Pool>::iterator pool) {
    zframe_destroy(&pool->identity);
    for (aPacket* packet : pool->packets) aPacket_Destroy(&packet);
    pools.erase(pool);
  }
  void Flush() {
    for (zframe_t* frame : replies) zframe_destroy(&frame);
    replies.clear();
  }
};

bool same_identity(zframe_t* a, zframe_t* b) { return zframe_eq(a, b); }

void send_to_backend(aServer* server, const aPacket* packet, const char* failure) {
  zframe_t* frame = server_packet_frame(packet);
  if (!frame || zframe_send(&frame, server->sync_broker_end, ZFRAME_DONTWAIT) != 0) {
    aDebug_Print(aDEBUG_SERVER, "%s\n", failure);
    zframe_destroy(&frame);
  }
}

void note_subscriber(Broker& broker, const aPacket* packet, zframe_t* identity) {
  if (packet->dataSize != kStreamEnableSize || packet->data[0] != kStreamCommand) return;
  if (packet->data[1] != kStreamEnableOption) {
    aDebug_Print(aDEBUG_SERVER, "unknown stream enable: %d\n", packet->data[1]);
    return;
  }
  for (zframe_t* known : broker.subscribers)
    if (same_identity(known, identity)) return;
  broker.subscribers.push_back(zframe_dup(identity));
}

// A multi-packet bytes write goes to the module as one burst, once its last
// packet is in, and waits for one reply. True when the packet was taken.
bool pool_set_bytes(Broker& broker, const aPacket* packet, zframe_t* identity) {
  if (!aUEI_isUEIPayload(packet)) return false;
  for (auto it = broker.pools.begin(); it != broker.pools.end();) {
    if (it->ttl-- == 0) {
      aDebug_Print(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
      auto stale = it++;
      broker.DropPool(stale);
    } else {
      ++it;
    }
  }
  auto pool = broker.pools.begin();
  while (pool != broker.pools.end() && !same_identity(pool->identity, identity)) ++pool;
  const bool continues = aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
  const uint8_t sequence = aUEI_getBytesSequence(packet);
  if (pool == broker.pools.end()) {
    if (packet->dataSize != kFullBytesPacket || !continues || sequence != 0) return false;
    broker.pools.push_back({zframe_dup(identity), {aPacket_Copy(packet)}, 0, kPoolTimeToLive});
    return true;
  }
  if (sequence != ((pool->count + 1) & kSequenceMask)) {
    aDebug_Print(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. ");
    return true;
  }
  pool->packets.push_back(aPacket_Copy(packet));
  if (continues) {
    pool->count = sequence;
    return true;
  }
  broker.replies.push_back(zframe_dup(identity));
  int number = 0;
  for (const aPacket* pooled : pool->packets) {
    aDebug_Print(aDEBUG_SERVER, "Pool Packet: %d\n", number++);
    send_to_backend(broker.server, pooled, "Failed to send setUEIBytes!");
  }
  broker.DropPool(pool);
  return true;
}

void handle_request(Broker& broker) {
  aServer* server = broker.server;
  zmsg_t* message = zmsg_recv(server->frontend);
  if (!message) return;
  zframe_t* identity = zmsg_pop(message);
  zframe_t* content = zmsg_pop(message);
  zmsg_destroy(&message);
  aPacket* packet = content ? server_frame_packet(zframe_data(content), zframe_size(content)) : nullptr;
  if (!identity || !packet) {
    aDebug_Print(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", content ? static_cast<int>(zframe_size(content)) : 0);
  } else {
    note_subscriber(broker, packet, identity);
    if (!pool_set_bytes(broker, packet, identity)) {
      if (packet->address != aPACKET_ADDRESS_FORCE_ROUTE) broker.replies.push_back(zframe_dup(identity));
      if (packet->address == aPACKET_ADDRESS_FORCE_ROUTE && packet->dataSize == 1)
        aDebug_Print(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
      else
        send_to_backend(server, packet, "Failed to send packet out!");
    }
  }
  aPacket_Destroy(&packet);
  zframe_destroy(&content);
  zframe_destroy(&identity);
}

// The sync actor's command frames begin with 0 or 1, which no module
// address is; any other 3-byte frame is a reply of one data byte.
bool is_command(zframe_t* frame) {
  return zframe_size(frame) == kServerCommandSize &&
         (zframe_data(frame)[0] == SERVER_CMD_DROPPED_PACKET || zframe_data(frame)[0] == SERVER_CMD_INCOMING_PACKETS);
}

void route_reply(Broker& broker) {
  aServer* server = broker.server;
  zframe_t* frame = zframe_recv(server->sync_broker_end);
  if (!frame) return;
  if (broker.replies.empty()) {
    aDebug_Print(aDEBUG_SERVER, "no id to pop\n");
    zframe_destroy(&frame);
    return;
  }
  zframe_t* identity = broker.replies.front();
  broker.replies.pop_front();
  if (is_command(frame)) {
    if (zframe_data(frame)[0] == SERVER_CMD_INCOMING_PACKETS) {
      const uint16_t count = static_cast<uint16_t>(zframe_data(frame)[1] << 8 | zframe_data(frame)[2]);
      for (uint16_t i = 0; i < count; ++i) broker.replies.push_front(zframe_dup(identity));
      server->expected_replies = count;
    }
    zframe_destroy(&identity);
  } else {
    if (server->expected_replies == 0)
      aDebug_Print(aDEBUG_SERVER, "Error, sending more packets then expected\n");
    else
      --server->expected_replies;
    if (zframe_send(&identity, server->frontend, ZFRAME_MORE | ZFRAME_DONTWAIT) != 0 ||
        zframe_send(&frame, server->frontend, ZFRAME_DONTWAIT) != 0)
      aDebug_Print(aDEBUG_SERVER, "Failed to SENDY-SEND!\n");
    zframe_destroy(&identity);
  }
  zframe_destroy(&frame);
}

void fan_out(Broker& broker) {
  aServer* server = broker.server;
  zframe_t* frame = zframe_recv(server->streaming_broker_end);
  if (!frame) return;
  for (zframe_t* subscriber : broker.subscribers) {
    zframe_t* identity = zframe_dup(subscriber);
    zframe_t* copy = zframe_dup(frame);
    if (zframe_send(&identity, server->frontend, ZFRAME_MORE | ZFRAME_DONTWAIT) != 0 ||
        zframe_send(&copy, server->frontend, ZFRAME_DONTWAIT) != 0)
      aDebug_Print(aDEBUG_SERVER, "failed to send id\n");
    zframe_destroy(&identity);
    zframe_destroy(&copy);
  }
  zframe_destroy(&frame);
}

void answer_beacon(aServer* server) {
  char* sender = zstr_recv(server->discovery);
  zframe_t* content = sender ? zframe_recv(server->discovery) : nullptr;
  const size_t filter = strlen(DISCOVERY_BEACON_FILTER);
  const bool asked = content && zframe_size(content) >= filter &&
                     memcmp(zframe_data(content), DISCOVERY_BEACON_FILTER, filter) == 0;
  if (asked && !server->beacon_active) {
    if (server->model == 0) {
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
    broker.Flush();
  }
  return flush;
}

}  // namespace

void _serverWorker_broker(zsock_t* pipe, void* argument) {
  aServer* server = static_cast<aServer*>(argument);
  zpoller_t* poller = zpoller_new(pipe, server->sync_broker_end, server->frontend, server->streaming_broker_end, nullptr);
  if (server->beacon_mode) zpoller_add(poller, server->discovery);
  server->beacon_time = 0;
  server->beacon_active = false;
  Broker broker{server, {}, {}, {}};
  zsock_signal(pipe, 0);
  for (bool running = true; running;) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == server->streaming_broker_end) fan_out(broker);
    else if (which == server->sync_broker_end) route_reply(broker);
    else if (which == server->frontend) handle_request(broker);
    else if (which && which == server->discovery) answer_beacon(server);
    else if (which == pipe) running = take_pipe(broker, pipe);
    else if (zpoller_terminated(poller)) running = false;
    if (server->beacon_active && aTime_GetMSTicks() - server->beacon_time > kBeaconSilenceMs) {
      zstr_send(server->discovery, "SILENCE");
      server->beacon_active = false;
    }
  }
  zpoller_destroy(&poller);
  server_actor_ends(server);
}
