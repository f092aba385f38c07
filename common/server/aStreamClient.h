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
// this process's own certificate (CZMQ certificate files), used by every
// client stream made afterwards; nulls turn it off. aErrNotFound when
// either cannot be loaded.
aErr aStream_SetClientCurve(const char* serverCertificate, const char* clientCertificate);
// The same for one stream, with explicit certificates (empty: plain).
aErr aStream_CreateClientSecured(uint32_t address, uint16_t port, const char* serverCertificate,
                                 const char* clientCertificate, aStream** stream);
