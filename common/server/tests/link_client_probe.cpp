// link_client_probe PORT COUNT OPTION: a client process of a link server on
// 127.0.0.1:PORT; asks COUNT times for system option OPTION of the module
// at address 2 and prints "ok N" with the number of replies that answered
// exactly that option. Exit 0 when all did.
// link_client_probe PORT hold: connects, prints "ready", and waits up to
// 10 s for nothing (an interrupt should end it first); exit 3 then.
// link_client_probe PORT name TEXT: sets the module's name (at most 24
// bytes) through a client link; prints "ok 1" when the module acknowledged.
// link_client_probe PORT raw: one get of the model as a plain ZeroMQ
// DEALER, without this library's client; prints "ok 1" when answered.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <czmq.h>

#include <string>

#include "aLink.h"
#include "aTime.h"

namespace {

constexpr uint8_t kModuleAddress = 2;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kGet = 0x40;
constexpr uint32_t kReplyMs = 5000;

bool any(const aPacket*, void*) { return true; }

}  // namespace

int hold(uint16_t port) {
  aLinkRef link = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
  if (!link) return 1;
  printf("ready\n");
  fflush(stdout);
  for (int i = 0; i < 100; ++i) aTime_MSSleep(100);
  aLink_Destroy(&link);
  return 3;
}

int set_name(uint16_t port, const std::string& name) {
  aLinkRef link = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
  if (!link || name.size() > 24) return 1;
  uint8_t request[28] = {kSystem, 0x80 | 32, 0};
  memcpy(request + 3, name.data(), name.size());
  request[3 + name.size()] = 0;  // the last packet, sequence 0
  aPacket* packet = aPacket_CreateWithData(kModuleAddress, static_cast<uint8_t>(4 + name.size()), request);
  aLink_PutPacket(link, packet);
  aPacket_Destroy(&packet);
  aPacket* reply = aLink_AwaitFirst(link, any, nullptr, kReplyMs);
  const bool acknowledged = reply && reply->dataSize >= 2 && reply->data[1] == (0xC0 | 32);
  aPacket_Destroy(&reply);
  aLink_Destroy(&link);
  printf("ok %d\n", acknowledged ? 1 : 0);
  return acknowledged ? 0 : 1;
}

int raw(uint16_t port) {
  zsock_t* socket = zsock_new_dealer(("tcp://127.0.0.1:" + std::to_string(port)).c_str());
  const uint8_t get[5] = {kModuleAddress, 3, kSystem, kGet | 8, 0};
  zframe_t* frame = zframe_new(get, sizeof get);
  zframe_send(&frame, socket, 0);
  zpoller_t* poller = zpoller_new(socket, nullptr);
  const bool answered = zpoller_wait(poller, 2000) == socket;
  zpoller_destroy(&poller);
  zsock_destroy(&socket);
  printf("ok %d\n", answered ? 1 : 0);
  return answered ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[2], "hold") == 0) return hold(static_cast<uint16_t>(atoi(argv[1])));
  if (argc == 4 && strcmp(argv[2], "name") == 0) return set_name(static_cast<uint16_t>(atoi(argv[1])), argv[3]);
  if (argc == 3 && strcmp(argv[2], "raw") == 0) return raw(static_cast<uint16_t>(atoi(argv[1])));
  if (argc != 4) {
    fprintf(stderr, "usage: %s PORT COUNT OPTION\n", argv[0]);
    return 2;
  }
  const uint16_t port = static_cast<uint16_t>(atoi(argv[1]));
  const int count = atoi(argv[2]);
  const uint8_t option = static_cast<uint8_t>(atoi(argv[3]));
  aLinkRef link = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
  if (!link) return 1;
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t request[3] = {kSystem, static_cast<uint8_t>(kGet | option), 0};
    aPacket* packet = aPacket_CreateWithData(kModuleAddress, sizeof request, request);
    aLink_PutPacket(link, packet);
    aPacket_Destroy(&packet);
    // Whatever comes first: a reply meant for another client would show.
    aPacket* reply = aLink_AwaitFirst(link, any, nullptr, kReplyMs);
    if (reply && reply->dataSize >= 2 && reply->data[0] == kSystem && reply->data[1] == option) ++answered;
    aPacket_Destroy(&reply);
  }
  aLink_Destroy(&link);
  printf("ok %d\n", answered);
  return answered == count ? 0 : 1;
}
