#pragma once

#include <cstdint>

#include "aError.h"
#include "aLinkType.h"
#include "aPacket.h"
#include "aPacketFifo.h"
#include "aStream.h"

// A link is one open conversation with one module over one byte stream: an
// input worker turns bytes into packets (resynchronising when the framing
// is lost, answering heartbeats), an output worker writes queued packets.
// Links are named by ids in a process-wide registry; ids start at 1 and are
// never reused; 0 means no link.
typedef uint32_t aLinkRef;

// Link status values.
enum aLinkStatus {
  aLINK_STOPPED = 0,
  aLINK_STARTING = 1,
  aLINK_RUNNING = 2,
  aLINK_STOPPING = 3,
  aLINK_SYNCHRONISING = 4,
  aLINK_INVALID = 5,
  aLINK_IO_ERROR = 6,
  aLINK_QUEUE_ERROR = 8,
};


// Creates return the new or shared link id, 0 on failure. Creates of the
// same device share one entry and raise its use count.
// USB links are synchronised before they are handed out.
aLinkRef aLink_CreateUSB(uint32_t serialNumber);
aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);
aLinkRef aLink_CreateSerial(uint32_t serialNumber, const char* path, uint32_t baudRate);
// A link to a network link server (address in network order). With `ref`
// not 0 that existing link is shared instead.
aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef ref);
// Serves a device link to network clients and returns a client link to
// that server, through which this process then talks to the module too;
// `port` and `networkInterface` receive the server's. `localOnly`: serve on
// loopback only. The device link goes when the client link goes.
aLinkRef aLink_CreateServer(aLinkRef deviceLinkId, uint16_t* port, uint32_t* networkInterface, bool localOnly);
// Servers made by aLink_CreateServer from now on take only clients whose
// certificate is in `allowedClients` (a folder), with the server's own
// CZMQ certificate (its secret readable by its owner alone); two nulls
// turn it off. Refused as aServer_SetCurve refuses.
aErr aLink_SetServerCurve(const char* serverCertificate, const char* allowedClients);
// Servers for other hosts made from now on may serve without keys: anyone
// who reaches them may drive the module. Off by default, when such a
// server needs keys. (Servers for this host admit only processes of the
// same user and of root.)
void aLink_SetServerPlainText(bool plain);
// A link over a caller-made stream, which the link then owns.
aLinkRef aLink_Create(aStream* stream);
aLinkRef aLink_Init(aLinkRef id, aStream* stream);
// Lowers the use count; at 0 stops and frees the link. Always zeroes `*id`.
aErr aLink_Destroy(aLinkRef* id);

aErr aLink_Start(aLinkRef id);
aErr aLink_Stop(aLinkRef id);
aErr aLink_Sync(aLinkRef id);
aErr aLink_Reset(aLinkRef id);
aErr aLink_ForceRoute(aLinkRef id, bool on);
int aLink_GetStatus(aLinkRef id);

aErr aLink_PutPacket(aLinkRef id, const aPacket* packet);
aPacket* aLink_GetPacket(aLinkRef id);
aPacket* aLink_AwaitPacket(aLinkRef id, uint32_t ms);
aPacket* aLink_GetFirst(aLinkRef id, aPacketFilter filter, void* reference);
// Null at once while the link is not running in step (status 2).
aPacket* aLink_AwaitFirst(aLinkRef id, aPacketFilter filter, void* reference, uint32_t ms);
uint32_t aLink_DrainPackets(aLinkRef id, aPacketFilter filter, void* reference);

// A hook that sees every received packet first; true consumes it.
aErr aLink_InstallUserPacketFilter(aLinkRef id, aPacketFilter filter, void* reference);
// Packets the output worker could not write since the link was made or
// reset (a caller whose put writes its packet itself gets the error).
aErr aLink_GetWriteFailures(aLinkRef id, uint32_t* count);
// Pooled: the output worker coalesces queued packets into one write.
aErr aLink_EnablePooledPackets(aLinkRef id, bool on);

aErr aLink_PacketDebug_SetLogSize(aLinkRef id, int32_t bytes);
aErr aLink_PacketDebug_Enable(aLinkRef id);
aErr aLink_PacketDebug_Disable(aLinkRef id);
aErr aLink_PacketDebug_Read(aLinkRef id, uint8_t* type, uint32_t* length, uint8_t* buffer);
aErr aLink_PacketDebug_Write(aLinkRef id, uint8_t type, uint8_t length, const uint8_t* bytes);

// The module's address (its answer to a zero-length packet to 173) and its
// model code (system option 8).
aErr _aLink_GetModuleAddress(aLinkRef id, uint8_t* address);
aErr _aLink_GetModel(aLinkRef id, uint8_t address, uint8_t* model);
