// The client side of a link server: a broker actor between the server and
// the link engine's two workers, each of which has a socket of its own.
#include "aStreamClient.h"

#include <czmq.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "aDebug.h"
#include "aDiscovery.h"
#include "aPacket.h"
#include "aServerAuth.h"
#include "aServerInternal.h"
#include "aTime.h"

namespace {

constexpr int kPollMs = 1000;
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

struct ClientStream {
  zsock_t* frontend = nullptr;
  // The pairs are inproc: nothing outside this process can reach them.
  zsock_t* outgoing_bound = nullptr;      // the writer's
  zsock_t* outgoing_connected = nullptr;  // the broker's
  zsock_t* incoming_bound = nullptr;      // the reader's
  zsock_t* incoming_connected = nullptr;  // the broker's
  zpoller_t* poller = nullptr;            // on the reader's socket
  zactor_t* broker = nullptr;
  zframe_t* frame = nullptr;  // being read
  size_t position = 0;
  // The broker counts itself out as it ends (see the server's actors).
  std::atomic<bool> broker_ended{false};
};

bool send_with_attempts(zframe_t* frame, zsock_t* socket) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    zframe_t* copy = zframe_dup(frame);
    if (zframe_send(&copy, socket, ZFRAME_DONTWAIT) == 0) return true;
    zframe_destroy(&copy);
    aTime_MSSleep(kSendPauseMs);
  }
  return false;
}

// CZMQ caught an interrupt meant for the program: let it have its default
// effect, as if CZMQ had never been there.
void hand_over_interrupt() {
  zsys_handler_reset();
  kill(getpid(), SIGINT);
  zsys_catch_interrupts();
  zsys_interrupted = 0;
}

void broker_task(zsock_t* pipe, void* argument) {
  ClientStream* client = static_cast<ClientStream*>(argument);
  zpoller_t* poller = zpoller_new(pipe, client->frontend, client->outgoing_connected, nullptr);
  zsock_signal(pipe, 0);
  for (;;) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == client->frontend) {
      zframe_t* frame = zframe_recv(client->frontend);
      if (frame && !send_with_attempts(frame, client->incoming_connected))
        aDebug_Print(aDEBUG_CLIENT, "Client send error Frontend->incomming: %d\n", zmq_errno());
      zframe_destroy(&frame);
    } else if (which == client->outgoing_connected) {
      zframe_t* frame = zframe_recv(client->outgoing_connected);
      if (frame && zframe_send(&frame, client->frontend, ZFRAME_DONTWAIT) != 0)
        aDebug_Print(aDEBUG_CLIENT, "Client send error Frontend->client: %d\n", zmq_errno());
      zframe_destroy(&frame);
    } else if (which == pipe) {
      break;
    } else if (zsys_interrupted) {
      hand_over_interrupt();
    }
  }
  zpoller_destroy(&poller);
  client->broker_ended.store(true, std::memory_order_release);
}

bool make_pair(const char* name, zsock_t** bound, zsock_t** connected) {
  *bound = zsock_new(ZMQ_DEALER);
  *connected = zsock_new(ZMQ_DEALER);
  if (!*bound || !*connected) return false;
  const std::string endpoint = server_inproc_endpoint(name);
  return zsock_bind(*bound, "%s", endpoint.c_str()) == 0 && zsock_connect(*connected, "%s", endpoint.c_str()) == 0;
}

void destroy_client(ClientStream* client) {
  zactor_destroy(&client->broker);
  client->broker_ended.load(std::memory_order_acquire);
  zpoller_destroy(&client->poller);
  zsock_destroy(&client->frontend);
  zsock_destroy(&client->outgoing_bound);
  zsock_destroy(&client->outgoing_connected);
  zsock_destroy(&client->incoming_bound);
  zsock_destroy(&client->incoming_connected);
  zframe_destroy(&client->frame);
  delete client;
}

aErr client_get(uint8_t* byte, void* reference) {
  ClientStream* client = static_cast<ClientStream*>(reference);
  while (!client->frame) {
    if (zpoller_wait(client->poller, 0) != client->incoming_bound) return aErrNotReady;
    client->frame = zframe_recv(client->incoming_bound);
    if (!client->frame) return aErrIO;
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
  return zpoller_wait(client->poller, ms) == client->incoming_bound ? aErrNone : aErrTimeout;
}

aErr client_put(uint8_t, void*) { return aErrUnimplemented; }

// One message per packet: the server takes a message as one packet, so a
// pooled write of several packets is cut at their boundaries.
aErr client_write(const uint8_t* bytes, size_t length, void* reference) {
  ClientStream* client = static_cast<ClientStream*>(reference);
  if (!client || !client->outgoing_bound) return aErrParam;
  size_t at = 0;
  while (at < length) {
    size_t size = length - at;
    if (size >= 2 && bytes[at + 1] + 2u <= size) size = bytes[at + 1] + 2u;
    zframe_t* frame = zframe_new(bytes + at, size);
    const bool sent = frame && send_with_attempts(frame, client->outgoing_bound);
    zframe_destroy(&frame);
    // Not lost in silence: the engine learns that the packet did not go.
    if (!sent) {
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
  if (!make_pair("client-out", &client->outgoing_bound, &client->outgoing_connected) ||
      !make_pair("client-in", &client->incoming_bound, &client->incoming_connected) ||
      !(client->frontend = zsock_new(ZMQ_DEALER))) {
    err = aErrMemory;
  } else if (!server_certificate.empty() &&
             !aServerAuth_SecureClient(client->frontend, server_certificate, client_certificate)) {
    err = aErrConnection;
  } else if (zsock_connect(client->frontend, "tcp://%s:%d", dotted, port) != 0) {
    err = aErrConnection;
  } else if (!(client->poller = zpoller_new(client->incoming_bound, nullptr)) ||
             !(client->broker = zactor_new(broker_task, client))) {
    err = aErrMemory;
  } else if (!(*stream = aStream_Create(client_get, client_put, client_write, client_delete, client))) {
    err = aErrResource;
  }
  if (err != aErrNone) {
    destroy_client(client);
    return err;
  }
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
