// Sequences of client frames, departures and module packets through the
// link server's book of clients and its reply collection, as the broker and
// the sync actor drive them. Properties: a request handed to the module is
// made only of frames its client sent, in order, and never of a departed
// client; one request is out at a time; what the book holds stays within
// its bounds; what is collected as a reply answers the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "aPacket.h"
#include "aServerInternal.h"
#include "aServerReplies.h"
#include "aServerRouting.h"

namespace {

constexpr int kClients = 4;

struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::vector<uint8_t> Bytes(size_t count) {
    std::vector<uint8_t> bytes;
    while (count-- > 0 && size > 0) bytes.push_back(Byte());
    return bytes;
  }
};

// The module: packets the input makes, offered to the collector in order,
// as the broker offers each packet the module sends.
void answer(Input& in, const std::vector<uint8_t>& last) {
  aPacket request;
  if (!server_read_frame(last.data(), last.size(), &request)) abort();
  if (!server_awaits_reply(&request)) return;
  ServerReplyCollector collector(request);
  std::vector<aPacket> taken;
  for (int count = in.Byte() % 6; count > 0 && !collector.Complete(); --count) {
    std::vector<uint8_t> wire = in.Bytes(2);
    if (wire.size() < 2) break;
    wire[1] %= aPACKET_MAX_DATA + 1;
    if (in.Byte() & 1) wire[0] = last[0];  // often from the asked module
    std::vector<uint8_t> data = in.Bytes(wire[1]);
    data.resize(wire[1]);
    if (!data.empty() && last.size() > 2 && (in.Byte() & 1)) data[0] = last[2];  // often the same command
    wire.insert(wire.end(), data.begin(), data.end());
    aPacket packet;
    if (server_read_frame(wire.data(), wire.size(), &packet) && collector.Offer(packet)) taken.push_back(packet);
  }
  if (taken.size() != collector.Packets().size()) abort();
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i == 0 && !server_answers(&request, &taken[i])) abort();
    if (i > 0 && !server_continues_reply(&request, &taken[i - 1], &taken[i])) abort();
    if (i + 1 < taken.size() && !server_continues_bytes(&taken[i])) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  ServerRouting routing;
  std::map<std::string, std::vector<std::vector<uint8_t>>> sent;  // by identity, in order
  std::map<std::string, size_t> used;                               // frames of it already in requests
  std::map<std::string, int> connection_of;
  uint32_t now = 0;
  int generation = 0;
  while (in.size > 0) {
    const uint8_t op = in.Byte();
    const int client = op % kClients;
    const std::string identity = "c" + std::to_string(client) + "-" + std::to_string(generation);
    switch ((op >> 2) % 5) {
      case 0:
      case 1: {  // a frame, mostly well formed
        std::vector<uint8_t> frame = in.Bytes(in.Byte() % 32);
        if (frame.size() >= 2 && (op & 0x80)) frame[1] = static_cast<uint8_t>(frame.size() - 2);
        connection_of[identity] = client;
        sent[identity].push_back(frame);
        routing.Take(identity, client, frame.data(), frame.size(), now);
        break;
      }
      case 2:  // the client's connection goes; the next one is a new client
        routing.Forget(client);
        for (auto& entry : sent)
          if (connection_of[entry.first] == client) entry.second.clear();
        ++generation;
        break;
      case 3:
        now += in.Byte() * 50u;
        routing.Expire(now);
        break;
      case 4: {
        std::optional<ServerRequest> request = routing.Next();
        if (!request) break;
        if (routing.Next()) abort();  // a second request while one is out
        const auto& frames = sent[request->identity];
        size_t& at = used[request->identity];
        for (const auto& packet : request->packets) {
          while (at < frames.size() && frames[at] != packet) ++at;
          if (at == frames.size()) abort();  // not this client's, or out of order
          ++at;
        }
        answer(in, request->packets.back());
        routing.Done();
        break;
      }
    }
    if (routing.Queued() > ServerRouting::kMaxQueued * (generation + 1) * kClients) abort();
    if (routing.PooledPackets() > ServerRouting::kMaxPoolPackets * (generation + 1) * kClients) abort();
  }
  return 0;
}
