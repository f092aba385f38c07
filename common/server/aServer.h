#pragma once

// A network server attached to one open device link: clients on this host
// or others reach the module through it, each getting the replies to its own
// requests, every client that enabled streaming getting the stream packets.
// It answers link-server discovery with a UDP beacon on a network interface
// or, serving on loopback only, with loopback multicast. Optionally only
// clients holding an allowed CURVE key pair may connect.
#include <cstdint>

#include "aError.h"

struct aServer;

// Null when no link has this id or its transport is not USB, TCP/IP or
// serial. An interface of 0 means loopback.
aServer* aServer_Create(int deviceLinkId, uint32_t networkInterface, bool localOnly);
aErr aServer_Start(aServer* server);
aErr aServer_Destroy(aServer** server);
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* networkInterface);
// What discovery announces; discovery is answered only once the model is set.
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);
// Empties the queue of clients waiting for replies.
aErr aServer_FlushFIFO(aServer* server);

// Authenticated mode, before aServer_Start: the server's CURVE certificate
// (a CZMQ certificate file holding both keys) and a folder of the public
// certificates of the clients allowed in. aErrNotFound when the certificate
// cannot be loaded.
aErr aServer_SetCurve(aServer* server, const char* serverCertificate, const char* allowedClients);
