// The server's backend: each request onto the device link, and what the
// module answers back to the broker, announced by a command frame.
#include <vector>

#include "aDebug.h"
#include "aPacket.h"
#include "aServerInternal.h"
#include "aUEI.h"

namespace {

constexpr int kPollMs = 1000;
constexpr uint32_t kReplyWaitMs = 2000;

void send_command(aServer* server, uint8_t command, uint16_t count, const char* failure) {
  const uint8_t bytes[kServerCommandSize] = {command, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  zframe_t* frame = zframe_new(bytes, sizeof bytes);
  if (zframe_send(&frame, server->sync_backend, ZFRAME_DONTWAIT) != 0) {
    aDebug_Print(aDEBUG_SERVER, "%s\n", failure);
    zframe_destroy(&frame);
  }
}

bool continues_bytes(const aPacket* packet) {
  return aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

void forward(aServer* server, zframe_t* frame) {
  aPacket* packet = server_frame_packet(zframe_data(frame), zframe_size(frame));
  if (!packet) {
    aDebug_Print(aDEBUG_SERVER, "bad-packet\n");
    return;
  }
  const bool awaited = packet->address != aPACKET_ADDRESS_FORCE_ROUTE && !continues_bytes(packet);
  const aErr put = aLink_PutPacket(server->device, packet);
  aPacket_Destroy(&packet);
  if (put != aErrNone) {
    send_command(server, SERVER_CMD_DROPPED_PACKET, 0, "Failed to SEND SERVER_CMD_DROPPED_PACKET!");
    return;
  }
  if (!awaited) return;
  // A bytes read answers with several packets; the last one does not continue.
  std::vector<aPacket*> replies;
  for (;;) {
    aPacket* reply = aLink_AwaitPacket(server->device, kReplyWaitMs);
    if (!reply) break;
    replies.push_back(reply);
    if (!continues_bytes(reply)) break;
  }
  if (replies.empty()) {
    aDebug_Print(aDEBUG_SERVER, "Failed to AWAIT packet\n");
    send_command(server, SERVER_CMD_DROPPED_PACKET, 0, "Failed to SEND SERVER_CMD_DROPPED_PACKET!");
    return;
  }
  send_command(server, SERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(replies.size()),
               "Failed to SEND SERVER_CMD_INCOMING_PACKETS");
  for (aPacket* reply : replies) {
    zframe_t* out = server_packet_frame(reply);
    if (!out || zframe_send(&out, server->sync_backend, ZFRAME_DONTWAIT) != 0) {
      aDebug_Print(aDEBUG_SERVER, "failed to send sync message\n");
      zframe_destroy(&out);
    }
    aPacket_Destroy(&reply);
  }
}

}  // namespace

void _serverWorker_syncCommands(zsock_t* pipe, void* argument) {
  aServer* server = static_cast<aServer*>(argument);
  zpoller_t* poller = zpoller_new(pipe, server->sync_backend, nullptr);
  zsock_signal(pipe, 0);
  for (;;) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == server->sync_backend) {
      zframe_t* frame = zframe_recv(server->sync_backend);
      if (frame) forward(server, frame);
      zframe_destroy(&frame);
    } else if (which == pipe || zpoller_terminated(poller)) {
      break;
    }
  }
  zpoller_destroy(&poller);
  server_actor_ends(server);
}
