// Links over the network: a client of a link server, and a server attached
// to a device link with this process's own client link to it.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "aDebug.h"
#include "aLinkInternal.h"
#include "aServer.h"
#include "aServerAuth.h"
#include "aStreamClient.h"
#include "aTime.h"

namespace {

constexpr int kQueryTries = 5;
constexpr uint32_t kQueryPauseMs = 10;

// Settings that every later aLink_CreateServer reads. That function copies them under the mutex,
// so a concurrent aLink_SetServerCurve cannot change a server while it is being set up.
struct ServerCredentials {
  std::mutex mutex;
  std::string certificate;
  std::string allowed;
  bool plain_text = false;
};

// A function-local static is built on first use, and C++ makes that first initialisation
// thread-safe.
ServerCredentials& server_credentials() {
  static ServerCredentials instance;
  return instance;
}

// The counter gives each client a distinct third key, so two clients of the same address and port
// get separate registry entries. On any failure the stream is released and 0 is returned.
aLinkRef start_client(uint32_t address, uint16_t port, aStream* stream) {
  static std::atomic<uint32_t> clients{0};
  aLinkRef id = link_add_entry(NETWORK, address, port, ++clients);
  if (!id) {
    aStream_Destroy(&stream);
    return 0;
  }
  if (aLink_Init(id, stream) != id) {
    aStream_Destroy(&stream);
    aLink_Destroy(&id);
    return 0;
  }
  // A new entry starts with a use count of 0, and this raises it to 1. One aLink_Destroy then
  // frees it. If the start fails, that destroy also zeroes id, so 0 is returned.
  link_count_use(id);
  if (aLink_Start(id) != aErrNone) aLink_Destroy(&id);
  return id;
}

// Both queries must succeed in the same attempt. With five tries and a 10 ms pause after each
// failure, the module gets at least about 50 ms to answer before the server's FIFO is flushed.
bool query_module(aLinkRef client, aServer* server) {
  for (int attempt = 0; attempt < kQueryTries; ++attempt) {
    uint8_t address = 0, model = 0;
    if (_aLink_GetModuleAddress(client, &address) == aErrNone && _aLink_GetModel(client, address, &model) == aErrNone) {
      aServer_SetModuleAddress(server, address);
      aServer_SetModel(server, model);
      return true;
    }
    aTime_MSSleep(kQueryPauseMs);
  }
  aServer_FlushFIFO(server);
  return false;
}

}  // namespace

aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef ref) {
  // With ref set, no connection is made: the existing link gains one use, or 0 is returned when
  // its use cannot be counted.
  if (ref != 0) return link_count_use(ref) ? ref : 0;
  aStream* stream = nullptr;
  if (aStream_CreateClient(address, port, &stream) != aErrNone) return 0;
  return start_client(address, port, stream);
}

aErr aLink_SetServerCurve(const char* serverCertificate, const char* allowedClients) {
  std::lock_guard<std::mutex> lock(server_credentials().mutex);
  if (!serverCertificate && !allowedClients) {
    server_credentials().certificate.clear();
    server_credentials().allowed.clear();
    return aErrNone;
  }
  // Half a configuration would serve in plain text while looking secured.
  if (!serverCertificate || !allowedClients) {
    fprintf(stderr, "helmspire: a CURVE server needs its certificate and a folder of allowed clients\n");
    return aErrParam;
  }
  // A certificate that fails the check leaves the earlier settings in place.
  const aErr err = aServerAuth_CheckCertificate(serverCertificate, true);
  if (err != aErrNone) return err;
  server_credentials().certificate = serverCertificate;
  server_credentials().allowed = allowedClients;
  return aErrNone;
}

void aLink_SetServerPlainText(bool plain) {
  std::lock_guard<std::mutex> lock(server_credentials().mutex);
  server_credentials().plain_text = plain;
}

aLinkRef aLink_CreateServer(aLinkRef deviceLinkId, uint16_t* port, uint32_t* networkInterface, bool localOnly) {
  if (!port || !networkInterface) return 0;
  std::string certificate, allowed;
  bool plain_text = false;
  {
    std::lock_guard<std::mutex> lock(server_credentials().mutex);
    certificate = server_credentials().certificate;
    allowed = server_credentials().allowed;
    plain_text = server_credentials().plain_text;
  }
  aServer* server = aServer_Create(static_cast<int>(deviceLinkId), *networkInterface, localOnly);
  if (!server) return 0;
  aServer_SetPlainText(server, plain_text);
  // The CURVE keys are applied only when a certificate is stored. If any step fails, the server is
  // destroyed before it is returned to anyone.
  if ((!certificate.empty() && aServer_SetCurve(server, certificate.c_str(), allowed.c_str()) != aErrNone) ||
      aServer_Start(server) != aErrNone || !link_attach_server(deviceLinkId, server)) {
    aServer_Destroy(&server);
    return 0;
  }
  aServer_GetPort(server, port);
  aServer_GetInterface(server, networkInterface);
  // This process is a client of its own server, with the server's own key.
  aStream* stream = nullptr;
  if (aStream_CreateClientSecured(*networkInterface, *port, certificate.c_str(), certificate.c_str(), &stream) != aErrNone) {
    link_detach_server(deviceLinkId);
    aServer_Destroy(&server);
    return 0;
  }
  aLinkRef client = start_client(*networkInterface, *port, stream);
  if (client) link_set_client_certificates(client, certificate, certificate);
  // On failure, the steps are undone in reverse: the client link first, then the server is
  // detached from the device link and destroyed.
  if (!client || !query_module(client, server)) {
    if (client) aLink_Destroy(&client);
    link_detach_server(deviceLinkId);
    aServer_Destroy(&server);
    return 0;
  }
  // This is set only once the module has answered, so from now on destroying the client also
  // destroys the device link.
  link_set_parent(client, deviceLinkId);
  return client;
}
