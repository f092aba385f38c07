#pragma once

// A byte stream to a network link server: each write becomes one message
// per packet, and the server's messages are read back byte by byte.
#include <cstdint>

#include "aStream.h"

// `address` IPv4 in network order. aErrParam for a null `stream`,
// aErrMemory when a socket cannot be made, aErrConnection when a connect
// fails, aErrResource when the stream cannot be made.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);

// Clients of authenticated servers: the server's public certificate and
// this process's own certificate (CZMQ certificate files; its secret key
// readable by its owner alone), used by every client stream made
// afterwards; two nulls turn it off. aErrParam when only one is given,
// aErrNotFound when one cannot be loaded, aErrConfiguration when the own
// certificate holds no secret key or others may read it; each says why on
// standard error.
aErr aStream_SetClientCurve(const char* serverCertificate, const char* clientCertificate);
// The same for one stream, with explicit certificates (no server
// certificate: plain), checked the same way.
aErr aStream_CreateClientSecured(uint32_t address, uint16_t port, const char* serverCertificate,
                                 const char* clientCertificate, aStream** stream);
