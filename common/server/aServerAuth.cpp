/*
 * Keeps one process-wide ZAP handler that judges the CURVE handshakes of every server. AddDomain
 * loads a server certificate and stores its public key, with a store of allowed client keys, under
 * a domain name. The first domain also binds the ZAP reply socket and starts an actor that answers
 * each handshake. RemoveDomain drops a domain and stops the actor once none remain. Secure and
 * SecureClient set sockets up as CURVE server or client, and CheckCertificate vets a file before
 * use. The domain map is shared between server threads and the actor under one mutex.
 */
#include "aServerAuth.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "aDebug.h"

namespace {

constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";
// A CURVE public key is 32 bytes; in Z85 text it is 40 characters, hence the 41-byte buffer in
// admitted.
constexpr size_t kKeySize = 32;
// Any permission bit of group or others, not only read, counts against a secret file.
constexpr mode_t kOthersMayRead = S_IRWXG | S_IRWXO;

struct Domain {
  std::string own_key;
  zcertstore_t* allowed;
};

// The process's handler and the domains it answers for.
struct Handler {
  std::mutex mutex;
  std::map<std::string, Domain> domains;
  zactor_t* actor = nullptr;
  zsock_t* socket = nullptr;  // bound by the first server, used by the actor alone
};

Handler& handler() {
  static Handler instance;
  return instance;
}

std::string frame_text(zmsg_t* message) {
  char* text = zmsg_popstr(message);
  std::string value = text ? text : "";
  zstr_free(&text);
  return value;
}

bool admitted(const std::string& domain_name, const std::string& mechanism, zframe_t* key) {
  if (mechanism != "CURVE" || !key || zframe_size(key) != kKeySize) return false;
  char text[41];
  zmq_z85_encode(text, zframe_data(key), kKeySize);
  std::lock_guard<std::mutex> lock(handler().mutex);
  const auto found = handler().domains.find(domain_name);
  // A domain removed while a handshake waits refuses that client.
  if (found == handler().domains.end()) return false;
  // Compared as Z85 text, the form zcert_public_txt gave own_key in and the form the certificate
  // store is looked up by.
  return text == found->second.own_key || zcertstore_lookup(found->second.allowed, text) != nullptr;
}

// One ZAP request: version, request id, domain, address, identity,
// mechanism, then the mechanism's credentials (CURVE: the client's key).
void answer(zsock_t* socket) {
  zmsg_t* request = zmsg_recv(socket);
  if (!request) return;
  const std::string version = frame_text(request);
  const std::string sequence = frame_text(request);
  const std::string domain = frame_text(request);
  frame_text(request);  // address
  frame_text(request);  // identity
  const std::string mechanism = frame_text(request);
  // Null when the request carries no credentials frame; admitted then refuses.
  zframe_t* key = zmsg_pop(request);
  const bool allowed_in = admitted(domain, mechanism, key);
  aDebug_Print(aDEBUG_SERVER, "Client %s\n", allowed_in ? "allowed" : "refused");
  zframe_destroy(&key);
  zmsg_destroy(&request);
  // The reply echoes version and request id, then a status code and text, then empty user id and
  // metadata frames; 200 lets the connection on, 400 ends its handshake.
  zstr_sendx(socket, version.c_str(), sequence.c_str(), allowed_in ? "200" : "400", allowed_in ? "OK" : "No access",
             "", "", nullptr);
}

void zap_handler(zsock_t* pipe, void* argument) {
  zsock_t* socket = static_cast<zsock_t*>(argument);
  // zactor_new returns only after this signal, so the handler is running before AddDomain returns.
  zsock_signal(pipe, 0);
  zpoller_t* poller = zpoller_new(pipe, socket, nullptr);
  for (;;) {
    void* which = zpoller_wait(poller, -1);
    if (which != socket) break;  // the pipe (our end) or termination
    answer(socket);
  }
  zpoller_destroy(&poller);
}

std::string refuse(const char* format, const char* path) {
  char text[512];
  // The path is passed twice so that a format naming it twice fills both; a format with one %s
  // ignores the second.
  snprintf(text, sizeof text, format, path, path);
  fprintf(stderr, "helmspire: %s\n", text);
  return text;
}

// The file CZMQ takes the secret key from: NAME_secret when it exists.
std::string secret_file(const char* path) {
  const std::string secret = std::string(path) + "_secret";
  struct stat info {};
  // Without NAME_secret the secret is in NAME itself, so that file's mode is the one checked.
  return stat(secret.c_str(), &info) == 0 ? secret : path;
}

bool all_zero(const uint8_t* key) {
  for (size_t i = 0; i < kKeySize; ++i)
    if (key[i] != 0) return false;
  return true;
}

}  // namespace

aErr aServerAuth_CheckCertificate(const char* path, bool needsSecret) {
  zcert_t* certificate = path ? zcert_load(path) : nullptr;
  if (!certificate) {
    refuse("certificate %s cannot be loaded", path ? path : "(none)");
    return aErrNotFound;
  }
  const bool secret = !all_zero(zcert_secret_key(certificate));
  zcert_destroy(&certificate);
  // Without needsSecret, loading is all that matters.
  if (!needsSecret) return aErrNone;
  if (!secret) {
    refuse("certificate %s holds no secret key (%s_secret is missing): CURVE needs both keys", path);
    return aErrConfiguration;
  }
  const std::string file = secret_file(path);
  struct stat info {};
  // When stat fails, the mode check is skipped.
  if (stat(file.c_str(), &info) == 0 && (info.st_mode & kOthersMayRead) != 0) {
    refuse("secret key file %s can be read by others: run chmod 600 %s", file.c_str());
    return aErrConfiguration;
  }
  return aErrNone;
}

bool aServerAuth_AddDomain(const std::string& domain, const std::string& serverCertificate,
                           const std::string& allowedFolder) {
  zcert_t* own = zcert_load(serverCertificate.c_str());
  if (!own) return false;
  const std::string own_key = zcert_public_txt(own);
  zcert_destroy(&own);
  Handler& h = handler();
  std::lock_guard<std::mutex> lock(h.mutex);
  // Only the first domain starts the handler; later ones just join the map.
  if (!h.actor) {
    h.socket = zsock_new(ZMQ_REP);
    // On failure h.actor stays null, so the next AddDomain tries to start the handler again.
    if (!h.socket || zsock_bind(h.socket, "%s", kZapEndpoint) != 0) {
      zsock_destroy(&h.socket);
      return false;
    }
    h.actor = zactor_new(zap_handler, h.socket);
    if (!h.actor) {
      zsock_destroy(&h.socket);
      return false;
    }
  }
  // A domain name already present gets the new key and store in place of its entry.
  h.domains[domain] = {own_key, zcertstore_new(allowedFolder.c_str())};
  return true;
}

void aServerAuth_RemoveDomain(const std::string& domain) {
  Handler& h = handler();
  zactor_t* ended = nullptr;
  zsock_t* socket = nullptr;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    const auto found = h.domains.find(domain);
    if (found == h.domains.end()) return;
    zcertstore_destroy(&found->second.allowed);
    h.domains.erase(found);
    // Other servers' domains still need the handler.
    if (!h.domains.empty()) return;
    ended = std::exchange(h.actor, nullptr);
    socket = std::exchange(h.socket, nullptr);
  }
  // The last server is gone: so is the handler, outside the lock (it takes
  // the lock while answering).
  zactor_destroy(&ended);
  // The socket is closed only after zactor_destroy has ended the actor that reads it.
  zsock_destroy(&socket);
}

bool aServerAuth_Secure(zsock_t* frontend, const std::string& domain, const std::string& certificate) {
  zcert_t* cert = zcert_load(certificate.c_str());
  if (!cert) return false;
  // zcert_apply gives the frontend the certificate's key pair.
  zcert_apply(cert, frontend);
  zcert_destroy(&cert);
  // This is the domain each ZAP request carries, the one admitted looks up.
  zsock_set_zap_domain(frontend, domain.c_str());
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
    // Only the public half of the server certificate is used: a CURVE client names the server's
    // key before connecting.
    zsock_set_curve_serverkey(socket, zcert_public_txt(server));
  }
  zcert_destroy(&server);
  zcert_destroy(&client);
  return loaded;
}
