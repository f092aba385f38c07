/*
 * Keeps the broker's clients by identity. Take checks a frame, notes a stream subscription, pools
 * a multi-packet bytes write and queues everything else. Next hands out one request at a time,
 * taking clients in turn, and hands out nothing more until Done is called. Forget, Expire, Flush
 * and the idle checks cut back what is held, and a client holding nothing is erased.
 */
#include "aServerRouting.h"

#include <algorithm>
#include <iterator>

#include "aDebug.h"
#include "aServerInternal.h"
#include "aServerReplies.h"
#include "aUEI.h"

namespace {

constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kStreamEnableSize = 7;
constexpr uint8_t kFullBytesPacket = 28;
// Address, length, command, option and specifier: the same in every packet
// of one bytes write.
constexpr size_t kBytesHeader = 5;

bool same_header(const ServerBytes& a, const ServerBytes& b) {
  // Byte 1, the length, is left out of the comparison because the last packet of a write may be
  // shorter than the full ones before it.
  return a.size() >= kBytesHeader && b.size() >= kBytesHeader && a[0] == b[0] && std::equal(a.begin() + 2, a.begin() + kBytesHeader, b.begin() + 2);
}

}  // namespace

// Indexing the map creates the client the first time its identity is seen.
ServerRouting::Client& ServerRouting::Find(const std::string& identity, int connection) {
  // A socket number in use again means its earlier connection has gone,
  // whether or not its departure has been heard of yet.
  if (connection >= 0)
    Drop([&](const std::string& other, const Client& client) {
      return client.connection == connection && other != identity;
    });
  Client& client = clients_[identity];
  client.connection = connection;
  return client;
}

void ServerRouting::Take(const std::string& identity, int connection, const uint8_t* bytes, size_t size,
                         uint32_t now_ms) {
  aPacket packet;
  if (!server_read_frame(bytes, size, &packet)) {
    aDebug_Print(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(size));
    return;
  }
  Client& client = Find(identity, connection);
  const ServerBytes wire(bytes, bytes + size);
  NoteSubscriber(client, wire);
  if (Pooled(identity, client, wire, now_ms)) return;
  // A force-route packet with one data byte never reaches the module, and the client Find may just
  // have created is dropped again if it holds nothing else.
  if (packet.address == aPACKET_ADDRESS_FORCE_ROUTE && packet.dataSize == 1) {
    aDebug_Print(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
    DropIfIdle(identity);
    return;
  }
  Enqueue(identity, client, {wire});
}

void ServerRouting::NoteSubscriber(Client& client, const ServerBytes& packet) {
  // Byte 1 is the data size, so this matches a 7-byte stream command. Nothing in this class clears
  // the subscription; the client stays until its connection is forgotten or its socket number is
  // reused.
  if (packet[1] != kStreamEnableSize || packet[2] != kStreamCommand) return;
  if (packet[3] != kStreamEnableOption) {
    aDebug_Print(aDEBUG_SERVER, "unknown stream enable: %d\n", packet[3]);
    return;
  }
  client.subscribed = true;
}

// A multi-packet bytes write goes to the module as one burst, once its last
// packet is in, and waits for one reply. True when the packet was taken.
bool ServerRouting::Pooled(const std::string& identity, Client& client, const ServerBytes& wire, uint32_t now_ms) {
  aPacket packet;
  // The result can be ignored because Take has already checked this frame.
  server_read_frame(wire.data(), wire.size(), &packet);
  if (!server_has_uei_layout(&packet)) return false;
  const bool continues = server_continues_bytes(&packet);
  const uint8_t sequence = aUEI_getBytesSequence(&packet);
  if (!client.pool) {
    // A write starts only with a full 28-byte packet that says more follows and has sequence 0.
    // Any other UEI packet goes on as a request of its own.
    if (packet.dataSize != kFullBytesPacket || !continues || sequence != 0) return false;
    client.pool = Pool{{wire}, 0, now_ms};
    return true;
  }
  // Another request of the same client is not part of the write.
  if (!same_header(client.pool->packets.front(), wire)) return false;
  // The sequence must be the last one plus one, wrapped by the mask. A packet out of step is taken
  // and thrown away, and the pool waits for Expire.
  if (sequence != ((client.pool->sequence + 1) & ueiBYTES_SEQUENCE_MASK)) {
    aDebug_Print(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. ");
    return true;
  }
  client.pool->packets.push_back(wire);
  client.pool->sequence = sequence;
  client.pool->last_ms = now_ms;
  if (continues) {
    // Reaching kMaxPoolPackets throws away the whole write, and later packets of it fail the pool
    // start checks.
    if (client.pool->packets.size() >= kMaxPoolPackets) {
      aDebug_Print(aDEBUG_SERVER, "setUEIBytes too long, destroying\n");
      client.pool.reset();
    }
    return true;
  }
  // The packet that does not continue completes the write, and the whole burst becomes one queued
  // request.
  std::vector<ServerBytes> packets = std::move(client.pool->packets);
  client.pool.reset();
  Enqueue(identity, client, std::move(packets));
  return true;
}

void ServerRouting::Enqueue(const std::string& identity, Client& client, std::vector<ServerBytes> packets) {
  // A dropped request is not reported here; the client just never gets an answer.
  if (client.queue.size() >= kMaxQueued) {
    // SERVER_CMD_DROPPED_PACKET: the client's link sees no reply and times out.
    aDebug_Print(aDEBUG_SERVER, "Request queue full, dropping\n");
    return;
  }
  client.queue.push_back(std::move(packets));
  // in_turn keeps each identity in turn_ at most once.
  if (!client.in_turn) {
    client.in_turn = true;
    turn_.push_back(identity);
  }
}

std::optional<ServerRequest> ServerRouting::Next() {
  // Clients are taken in rotation. If A has two requests queued and B one, they go out as A, B, A,
  // because A goes to the back while it still has requests.
  while (!in_flight_ && !turn_.empty()) {
    const std::string identity = std::move(turn_.front());
    turn_.pop_front();
    const auto found = clients_.find(identity);
    if (found == clients_.end()) continue;  // gone meanwhile
    Client& client = found->second;
    client.in_turn = false;
    if (client.queue.empty()) continue;
    ServerRequest request{identity, std::move(client.queue.front())};
    client.queue.pop_front();
    if (!client.queue.empty()) {
      client.in_turn = true;
      turn_.push_back(identity);
    }
    in_flight_ = true;
    // The request carries its identity, so a client left idle can be forgotten now and its reply
    // still goes to the right place.
    DropIfIdle(identity);
    return request;
  }
  return std::nullopt;
}

bool ServerRouting::Idle(const Client& client) {
  return !client.pool && !client.subscribed && !client.in_turn && client.queue.empty();
}

void ServerRouting::Done() { in_flight_ = false; }

void ServerRouting::Forget(int connection) {
  if (connection < 0) return;
  const size_t gone = Drop([&](const std::string&, const Client& client) { return client.connection == connection; });
  aDebug_Print(aDEBUG_SERVER, "Connection %d gone with %zu clients\n", connection, gone);
}

// Their turns go with them, so that clients coming and going cannot grow
// the turn list while a request is out.
size_t ServerRouting::Drop(const std::function<bool(const std::string&, const Client&)>& gone) {
  // Turns are erased first, while clients_ still holds the entries that `gone` is asked about.
  std::erase_if(turn_, [&](const std::string& identity) {
    const auto found = clients_.find(identity);
    return found != clients_.end() && gone(found->first, found->second);
  });
  return std::erase_if(clients_, [&](const auto& entry) { return gone(entry.first, entry.second); });
}

void ServerRouting::Expire(uint32_t now_ms) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& client = it->second;
    // Unsigned subtraction keeps working when the millisecond counter wraps.
    if (client.pool && now_ms - client.pool->last_ms >= kPoolQuietMs) {
      aDebug_Print(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
      client.pool.reset();
    }
    // Expire also erases any client that has become idle, including one whose pool was just
    // dropped.
    it = Idle(client) ? clients_.erase(it) : std::next(it);
  }
}

// Pools, subscriptions and the in-flight flag are left as they are; only queued requests and turns
// go.
void ServerRouting::Flush() {
  for (auto& entry : clients_) {
    entry.second.queue.clear();
    entry.second.in_turn = false;
  }
  turn_.clear();
}

void ServerRouting::DropIfIdle(const std::string& identity) {
  const auto found = clients_.find(identity);
  if (found == clients_.end()) return;
  if (Idle(found->second)) clients_.erase(found);
}

std::vector<std::string> ServerRouting::Subscribers() const {
  std::vector<std::string> identities;
  for (const auto& entry : clients_)
    if (entry.second.subscribed) identities.push_back(entry.first);
  return identities;
}

size_t ServerRouting::Queued() const {
  size_t queued = 0;
  for (const auto& entry : clients_) queued += entry.second.queue.size();
  return queued;
}

size_t ServerRouting::PooledPackets() const {
  size_t pooled = 0;
  for (const auto& entry : clients_)
    if (entry.second.pool) pooled += entry.second.pool->packets.size();
  return pooled;
}
