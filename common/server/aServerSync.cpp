// The server's backend: one request at a time onto the device link, and
// back to the broker, under the asking client's identity, the packets that
// answer it and nothing else. It also keeps the device link in working
// order: a module that restarts is connected again.
#include <algorithm>
#include <vector>

#include "aDebug.h"
#include "aLinkInternal.h"
#include "aPacket.h"
#include "aServerInternal.h"
#include "aServerReplies.h"
#include "aTime.h"

namespace {

constexpr int kPollMs = 100;
constexpr uint32_t kReplyWaitMs = 2000;
// A wait for a reply looks at the link this often: a module that has gone
// will not answer.
constexpr uint32_t kReplySliceMs = 100;
// A link must stay in error this long to count as lost (a moment's error
// is the link engine's own to mend), and is then tried again this often.
constexpr uint32_t kLostAfterMs = 200;
constexpr uint32_t kReopenEveryMs = 250;

struct Replies {
  std::vector<aPacket*> packets;
  ~Replies() {
    for (aPacket* packet : packets) aPacket_Destroy(&packet);
  }
};

// Waits on the input FIFO itself: a link resynchronising for a moment must
// not cost a reply that arrives meanwhile.
aPacket* await_reply(aLinkObject* link, aPacketFilter filter, void* reference) {
  const uint32_t start = aTime_GetMSTicks();
  for (uint32_t waited = 0; waited < kReplyWaitMs; waited = aTime_GetMSTicks() - start) {
    if (aPacket* reply =
            aPacketFifo_AwaitFirst(link->input_fifo, filter, reference, std::min(kReplySliceMs, kReplyWaitMs - waited)))
      return reply;
    if (link->status == aLINK_IO_ERROR) return nullptr;
  }
  return nullptr;
}

bool discard(const aPacket*, void*) { return true; }

void send_back(aServer* server, zframe_t** identity, uint8_t command, const Replies& replies) {
  const uint16_t count = static_cast<uint16_t>(replies.packets.size());
  const uint8_t bytes[kServerCommandSize] = {command, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  zmsg_t* message = zmsg_new();
  zmsg_append(message, identity);
  zmsg_addmem(message, bytes, sizeof bytes);
  for (const aPacket* reply : replies.packets) {
    zframe_t* frame = server_packet_frame(reply);
    if (frame) zmsg_append(message, &frame);
  }
  if (zmsg_send(&message, server->sync_backend) != 0) {
    aDebug_Print(aDEBUG_SERVER, "failed to send sync message\n");
    zmsg_destroy(&message);
  }
}

// [identity][packet]...: puts the packets on the device link and collects
// the answer to the last one.
void forward(aServer* server, zmsg_t* message) {
  zframe_t* identity = zmsg_pop(message);
  Replies requests, replies;
  for (zframe_t* frame = zmsg_first(message); frame; frame = zmsg_next(message)) {
    aPacket* packet = server_frame_packet(zframe_data(frame), zframe_size(frame));
    if (packet) requests.packets.push_back(packet);
  }
  aLinkObject* link = link_lookup(server->device);
  bool delivered = link && server->device_up && !requests.packets.empty();
  // What is waiting now came unasked or too late: it answers nobody.
  if (delivered) aPacketFifo_DrainPackets(link->input_fifo, discard, nullptr);
  for (const aPacket* packet : requests.packets)
    delivered = delivered && aLink_PutPacket(server->device, packet) == aErrNone;
  if (delivered && server_awaits_reply(requests.packets.back()))
    replies.packets = server_collect_replies(requests.packets.back(), [link](aPacketFilter filter, void* reference) {
      return await_reply(link, filter, reference);
    });
  if (replies.packets.empty()) {
    if (delivered) aDebug_Print(aDEBUG_SERVER, "Failed to AWAIT packet\n");
    send_back(server, &identity, SERVER_CMD_DROPPED_PACKET, replies);
  } else {
    send_back(server, &identity, SERVER_CMD_INCOMING_PACKETS, replies);
  }
}

// Watches the device link: a link lost for good (its module restarted and
// the transport's own reconnect came too early) is opened again.
class DeviceKeeper {
 public:
  explicit DeviceKeeper(aServer* server) : server_(server) {}
  void Check() {
    const int status = aLink_GetStatus(server_->device);
    const uint32_t now = aTime_GetMSTicks();
    if (status != aLINK_IO_ERROR && status != aLINK_INVALID) {
      failing_since_ = 0;
      server_->device_up = true;
      return;
    }
    if (failing_since_ == 0) failing_since_ = now;
    if (now - failing_since_ < kLostAfterMs) return;
    if (server_->device_up) aDebug_Print(aDEBUG_SERVER, "Device link lost\n");
    server_->device_up = false;
    if (now - last_try_ < kReopenEveryMs) return;
    last_try_ = now;
    if (link_reopen(server_->device) != aErrNone) return;
    if (server_->type == NETWORK_USB) aLink_Sync(server_->device);
    server_install_filter(server_);
    aDebug_Print(aDEBUG_SERVER, "Device link back\n");
  }

 private:
  aServer* server_;
  uint32_t failing_since_ = 0;  // 0: not failing
  uint32_t last_try_ = 0;
};

}  // namespace

void _serverWorker_syncCommands(zsock_t* pipe, void* argument) {
  aServer* server = static_cast<aServer*>(argument);
  zpoller_t* poller = zpoller_new(pipe, server->sync_backend, nullptr);
  DeviceKeeper keeper(server);
  zsock_signal(pipe, 0);
  for (;;) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == server->sync_backend) {
      zmsg_t* message = zmsg_recv(server->sync_backend);
      if (message) forward(server, message);
      zmsg_destroy(&message);
    } else if (which == pipe || zpoller_terminated(poller)) {
      break;
    }
    keeper.Check();
  }
  zpoller_destroy(&poller);
  server_actor_ends(server);
}
