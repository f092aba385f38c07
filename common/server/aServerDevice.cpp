#include "aServerDevice.h"

#include "aDebug.h"
#include "aLinkInternal.h"
#include "aPacket.h"

namespace {

constexpr uint32_t kLookEveryMs = 100;
// A link must stay in error this long to count as lost (a moment's error
// is the link engine's own to mend), and is then tried again this often.
constexpr uint32_t kLostAfterMs = 200;
constexpr uint32_t kReopenEveryMs = 250;

bool in_error(int status) { return status == aLINK_IO_ERROR || status == aLINK_INVALID; }

}  // namespace

// A pooled write goes out as one burst: one stream write, not one per packet.
bool ServerDevice::Put(const std::vector<std::vector<uint8_t>>& packets) {
  aLinkObject* link = link_lookup(server_->device);
  if (!server_->device_up || !link) return false;
  std::vector<aPacket> held(packets.size());
  std::vector<const aPacket*> burst;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (!server_read_frame(packets[i].data(), packets[i].size(), &held[i])) return false;
    burst.push_back(&held[i]);
  }
  return link_send_all(link, burst) == aErrNone;
}

bool ServerDevice::Failing() const { return in_error(aLink_GetStatus(server_->device)); }

void ServerDevice::Check(uint32_t now) {
  if (now - last_look_ < kLookEveryMs) return;
  last_look_ = now;
  if (!in_error(aLink_GetStatus(server_->device))) {
    failing_ = false;
    server_->device_up = true;
    return;
  }
  if (!failing_) {
    failing_ = true;
    failing_since_ = now;
  }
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
