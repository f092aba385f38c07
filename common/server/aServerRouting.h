#pragma once

// The broker's book of clients, kept apart from its sockets so that it can
// be driven directly: each client's queued requests, its pooled bytes write
// and its stream subscription. Requests go to the module one at a time, one
// client after another in turn, and each carries the identity of the client
// that sent it, so that its reply can go nowhere else.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using ServerBytes = std::vector<uint8_t>;

// One request for the module: a packet, or the packets of a pooled bytes
// write, in wire form; and who asked.
struct ServerRequest {
  std::string identity;
  std::vector<ServerBytes> packets;
};

class ServerRouting {
 public:
  // Bounds on what one client can make the server hold.
  static constexpr size_t kMaxQueued = 64;
  static constexpr size_t kMaxPoolPackets = 16384;
  static constexpr uint32_t kPoolQuietMs = 3000;

  // A frame from a client on `connection` (its socket; -1 when unknown).
  void Take(const std::string& identity, int connection, const uint8_t* bytes, size_t size, uint32_t now_ms);
  // The connection has gone, and every client that came by it.
  void Forget(int connection);
  // The request to hand the module next, unless one is still with it.
  std::optional<ServerRequest> Next();
  // The request with the module has been answered or dropped.
  void Done();
  // Pooled writes left quiet too long are dropped.
  void Expire(uint32_t now_ms);
  // Every queued request is dropped.
  void Flush();
  std::vector<std::string> Subscribers() const;

  // What is held, for tests and the fuzz target.
  size_t Clients() const { return clients_.size(); }
  size_t Queued() const;
  size_t PooledPackets() const;

 private:
  struct Pool {
    std::vector<ServerBytes> packets;
    uint8_t sequence = 0;  // of the last packet taken
    uint32_t last_ms = 0;
  };
  struct Client {
    int connection = -1;
    std::deque<std::vector<ServerBytes>> queue;
    std::optional<Pool> pool;
    bool subscribed = false;
    bool in_turn = false;
  };

  Client& Find(const std::string& identity, int connection);
  void NoteSubscriber(Client& client, const ServerBytes& packet);
  bool Pooled(const std::string& identity, Client& client, const ServerBytes& packet, uint32_t now_ms);
  void Enqueue(const std::string& identity, Client& client, std::vector<ServerBytes> packets);
  void DropIfIdle(const std::string& identity);
  // Forgets the clients `gone` selects; returns how many.
  size_t Drop(const std::function<bool(const std::string&, const Client&)>& gone);
  static bool Idle(const Client& client);

  std::map<std::string, Client> clients_;
  std::deque<std::string> turn_;  // clients with queued requests, next first
  bool in_flight_ = false;
};
