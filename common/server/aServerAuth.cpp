#include "aServerAuth.h"

#include <cstring>
#include <set>

#include "aDebug.h"

namespace {

constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";
constexpr size_t kKeySize = 32;

struct Handler {
  zsock_t* socket;  // bound by the creator, used by the actor alone
  std::string server_certificate;
  std::string allowed_folder;
};

std::string frame_text(zmsg_t* message) {
  char* text = zmsg_popstr(message);
  std::string value = text ? text : "";
  zstr_free(&text);
  return value;
}

// One ZAP request: version, request id, domain, address, identity,
// mechanism, then the mechanism's credentials (CURVE: the client's key).
void answer(zsock_t* handler, zcertstore_t* allowed, const std::string& own_key) {
  zmsg_t* request = zmsg_recv(handler);
  if (!request) return;
  const std::string version = frame_text(request);
  const std::string sequence = frame_text(request);
  for (int skipped = 0; skipped < 3; ++skipped) frame_text(request);  // domain, address, identity
  const std::string mechanism = frame_text(request);
  zframe_t* key = zmsg_pop(request);
  bool allowed_in = false;
  if (mechanism == "CURVE" && key && zframe_size(key) == kKeySize) {
    char text[41];
    zmq_z85_encode(text, zframe_data(key), kKeySize);
    allowed_in = text == own_key || zcertstore_lookup(allowed, text) != nullptr;
  }
  aDebug_Print(aDEBUG_SERVER, "Client %s\n", allowed_in ? "allowed" : "refused");
  zframe_destroy(&key);
  zmsg_destroy(&request);
  zstr_sendx(handler, version.c_str(), sequence.c_str(), allowed_in ? "200" : "400",
             allowed_in ? "OK" : "No access", "", "", nullptr);
}

void zap_handler(zsock_t* pipe, void* argument) {
  Handler* state = static_cast<Handler*>(argument);
  zcert_t* own = zcert_load(state->server_certificate.c_str());
  const std::string own_key = own ? zcert_public_txt(own) : "";
  zcert_destroy(&own);
  zcertstore_t* allowed = zcertstore_new(state->allowed_folder.c_str());
  zsock_signal(pipe, 0);
  zpoller_t* poller = zpoller_new(pipe, state->socket, nullptr);
  for (;;) {
    void* which = zpoller_wait(poller, -1);
    if (which != state->socket) break;  // the pipe (our end) or termination
    answer(state->socket, allowed, own_key);
  }
  zpoller_destroy(&poller);
  zcertstore_destroy(&allowed);
  zsock_destroy(&state->socket);
  delete state;
}

}  // namespace

bool aServerAuth_CertificateLoads(const char* path) {
  zcert_t* certificate = zcert_load(path);
  const bool loaded = certificate != nullptr;
  zcert_destroy(&certificate);
  return loaded;
}

zactor_t* aServerAuth_Start(const std::string& serverCertificate, const std::string& allowedFolder) {
  // Bound here, so that a handler already in the process shows at once.
  zsock_t* socket = zsock_new(ZMQ_REP);
  if (!socket || zsock_bind(socket, "%s", kZapEndpoint) != 0) {
    zsock_destroy(&socket);
    return nullptr;
  }
  zactor_t* actor = zactor_new(zap_handler, new Handler{socket, serverCertificate, allowedFolder});
  return actor;
}

bool aServerAuth_Secure(zsock_t* frontend, const std::string& certificate) {
  zcert_t* cert = zcert_load(certificate.c_str());
  if (!cert) return false;
  zcert_apply(cert, frontend);
  zcert_destroy(&cert);
  zsock_set_curve_server(frontend, 1);
  return true;
}

bool aServerAuth_SecureClient(zsock_t* socket, const std::string& serverCertificate,
                              const std::string& clientCertificate) {
  zcert_t* server = zcert_load(serverCertificate.c_str());
  zcert_t* client = zcert_load(clientCertificate.c_str());
  const bool loaded = server && client;
  if (loaded) {
    zcert_apply(client, socket);
    zsock_set_curve_serverkey(socket, zcert_public_txt(server));
  }
  zcert_destroy(&server);
  zcert_destroy(&client);
  return loaded;
}
