// The client side of a link server: one DEALER to the server, written by
// whoever sends and read by the link's input worker.
#include "aStreamClient.h"

#include <czmq.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "aDebug.h"
#include "aDiscovery.h"
#include "aPacket.h"
#include "aServerAuth.h"
#include "aTime.h"

namespace {

constexpr int kSendAttempts = 100;
constexpr uint32_t kSendPauseMs = 1;

struct ClientCredentials {
  std::mutex mutex;
  std::string server_certificate;
  std::string client_certificate;
};

ClientCredentials& credentials() {
  static ClientCredentials instance;
  return instance;
}

// The frontend is shared by the writer (a caller, or the link's output
// worker) and the reader (the link's input worker) under a mutex. Earlier
// a broker thread relayed between them through two socket pairs: two more
// thread hand-overs on every round trip.
struct ClientStream {
  std::mutex mutex;             // held for every use of the frontend
  zsock_t* frontend = nullptr;  // DEALER connected to the server
  int frontend_fd = -1;         // ZeroMQ's signal that the frontend needs a look
  // A writer's use of the frontend may take ZeroMQ's signal that input is
  // waiting; it passes it on here, so that the reader never sleeps on it.
  int wake = -1;
  zframe_t* frame = nullptr;  // being read (reader only)
  size_t position = 0;
};

// Under the frontend's mutex.
bool input_waiting(ClientStream* client) { return (zsock_events(client->frontend) & ZMQ_POLLIN) != 0; }

// CZMQ caught an interrupt meant for the program: let it have its default
// effect, as if CZMQ had never been there.
void hand_over_interrupt() {
  zsys_handler_reset();
  kill(getpid(), SIGINT);
  zsys_catch_interrupts();
  zsys_interrupted = 0;
}

void destroy_client(ClientStream* client) {
  zsock_destroy(&client->frontend);
  if (client->wake >= 0) close(client->wake);
  zframe_destroy(&client->frame);
  delete client;
}

aErr client_get(uint8_t* byte, void* reference) {
  ClientStream* client = static_cast<ClientStream*>(reference);
  while (!client->frame) {
    {
      std::lock_guard<std::mutex> lock(client->mutex);
      client->frame = zframe_recv(client->frontend);  // does not wait: receive time-out 0
    }
    if (!client->frame) return aErrNotReady;
    client->position = 0;
    if (zframe_size(client->frame) == 0) zframe_destroy(&client->frame);  // carries nothing
  }
  *byte = zframe_data(client->frame)[client->position++];
  if (client->position == zframe_size(client->frame)) zframe_destroy(&client->frame);
  return aErrNone;
}

aErr client_wait(void* reference, int ms) {
  ClientStream* client = static_cast<ClientStream*>(reference);
  if (client->frame) return aErrNone;
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    if (input_waiting(client)) return aErrNone;
  }
  if (zsys_interrupted) hand_over_interrupt();
  pollfd watched[2] = {{client->frontend_fd, POLLIN, 0}, {client->wake, POLLIN, 0}};
  poll(watched, 2, ms);
  uint64_t signals = 0;
  if (watched[1].revents & POLLIN) (void)!read(client->wake, &signals, sizeof signals);
  std::lock_guard<std::mutex> lock(client->mutex);
  return input_waiting(client) ? aErrNone : aErrTimeout;
}

aErr client_put(uint8_t, void*) { return aErrUnimplemented; }

// One frame to the server, not waiting on a full queue more than 100 ms.
bool send_frame(ClientStream* client, const uint8_t* bytes, size_t size) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    bool sent = false, waiting = false;
    {
      std::lock_guard<std::mutex> lock(client->mutex);
      zframe_t* frame = zframe_new(bytes, size);
      sent = frame && zframe_send(&frame, client->frontend, ZFRAME_DONTWAIT) == 0;
      zframe_destroy(&frame);
      waiting = input_waiting(client);
    }
    if (waiting) {
      const uint64_t one = 1;
      (void)!write(client->wake, &one, sizeof one);
    }
    if (sent) return true;
    aTime_MSSleep(kSendPauseMs);
  }
  return false;
}

// One message per packet: the server takes a message as one packet, so a
// pooled write of several packets is cut at their boundaries.
aErr client_write(const uint8_t* bytes, size_t length, void* reference) {
  ClientStream* client = static_cast<ClientStream*>(reference);
  if (!client || !client->frontend) return aErrParam;
  size_t at = 0;
  while (at < length) {
    size_t size = length - at;
    if (size >= 2 && bytes[at + 1] + 2u <= size) size = bytes[at + 1] + 2u;
    // Not lost in silence: the engine learns that the packet did not go.
    if (!send_frame(client, bytes + at, size)) {
      aDebug_Print(aDEBUG_CLIENT, "Client write could not be queued\n");
      return aErrIO;
    }
    at += size;
  }
  return aErrNone;
}

aErr client_delete(void* reference) {
  destroy_client(static_cast<ClientStream*>(reference));
  return aErrNone;
}

aErr create_client(uint32_t address, uint16_t port, const std::string& server_certificate,
                   const std::string& client_certificate, aStream** stream) {
  if (!stream) return aErrParam;
  ClientStream* client = new (std::nothrow) ClientStream;
  if (!client) return aErrMemory;
  char dotted[16] = "";
  aDiscovery_ConvertIPv4Interface(address, dotted, sizeof dotted);
  aErr err = aErrNone;
  if (!(client->frontend = zsock_new(ZMQ_DEALER)) || (client->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    err = aErrMemory;
  } else if (!server_certificate.empty() &&
             !aServerAuth_SecureClient(client->frontend, server_certificate, client_certificate)) {
    err = aErrConnection;
  } else if (zsock_connect(client->frontend, "tcp://%s:%d", dotted, port) != 0) {
    err = aErrConnection;
  } else if (!(*stream = aStream_Create(client_get, client_put, client_write, client_delete, client))) {
    err = aErrResource;
  }
  if (err != aErrNone) {
    destroy_client(client);
    return err;
  }
  zsock_set_rcvtimeo(client->frontend, 0);
  client->frontend_fd = zsock_fd(client->frontend);
  aStream_SetWaitReadable(*stream, client_wait);
  return aErrNone;
}

// Both certificates, or neither: half a configuration would leave the
// client plain while its owner believes it secured.
aErr check_client_certificates(const char* serverCertificate, const char* clientCertificate) {
  if (!serverCertificate || !clientCertificate || !*serverCertificate || !*clientCertificate) {
    fprintf(stderr, "helmspire: a CURVE client needs the server's public certificate and its own certificate\n");
    return aErrParam;
  }
  const aErr server = aServerAuth_CheckCertificate(serverCertificate, false);
  return server != aErrNone ? server : aServerAuth_CheckCertificate(clientCertificate, true);
}

}  // namespace

aErr aStream_SetClientCurve(const char* serverCertificate, const char* clientCertificate) {
  std::lock_guard<std::mutex> lock(credentials().mutex);
  if (!serverCertificate && !clientCertificate) {
    credentials().server_certificate.clear();
    credentials().client_certificate.clear();
    return aErrNone;
  }
  const aErr err = check_client_certificates(serverCertificate, clientCertificate);
  if (err != aErrNone) return err;
  credentials().server_certificate = serverCertificate;
  credentials().client_certificate = clientCertificate;
  return aErrNone;
}

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
  std::string server, client;
  {
    std::lock_guard<std::mutex> lock(credentials().mutex);
    server = credentials().server_certificate;
    client = credentials().client_certificate;
  }
  return create_client(address, port, server, client, stream);
}

aErr aStream_CreateClientSecured(uint32_t address, uint16_t port, const char* serverCertificate,
                                 const char* clientCertificate, aStream** stream) {
  if (serverCertificate && *serverCertificate) {
    const aErr err = check_client_certificates(serverCertificate, clientCertificate);
    if (err != aErrNone) return err;
  }
  return create_client(address, port, serverCertificate ? serverCertificate : "",
                       clientCertificate ? clientCertificate : "", stream);
}
