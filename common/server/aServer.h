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
// aErrConfiguration for a server for other hosts with neither keys nor
// plain text asked for; aErrResource when it cannot start.
aErr aServer_Start(aServer* server);
aErr aServer_Destroy(aServer** server);
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* networkInterface);
// What discovery announces; discovery is answered only once the model is set.
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);
// Drops every request still queued for the module.
aErr aServer_FlushFIFO(aServer* server);

// Who may connect. A server for this host (local only) admits processes of
// the user running it and of root, and no one else, unless any local user
// is allowed. A server for other hosts needs CURVE keys, or plain text
// asked for. Each of these is set before aServer_Start (aErrBusy after).
//
// Authenticated mode: the server's CURVE certificate (a CZMQ certificate
// file holding both keys, the secret one readable by its owner alone) and
// a folder of the public certificates of the clients allowed in.
// aErrParam for a missing argument, aErrNotFound when the certificate
// cannot be loaded, aErrConfiguration when it holds no secret key or the
// secret can be read by others; each says why on standard error.
aErr aServer_SetCurve(aServer* server, const char* serverCertificate, const char* allowedClients);
// A server for other hosts without keys: anyone who reaches it may drive
// the module.
aErr aServer_SetPlainText(aServer* server, bool plain);
// A server for this host that any local user may drive.
aErr aServer_AdmitAnyLocalUser(aServer* server, bool any);
