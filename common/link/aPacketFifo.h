#pragma once

#include <cstdint>

#include "aError.h"
#include "aPacket.h"

// A packet filter: true selects the packet.
typedef bool (*aPacketFilter)(const aPacket* packet, void* reference);

// Thread-safe packet queues, named by 64-bit ids (never 0) in a process-wide
// dictionary. Each holds copies of the packets put, with sequence numbers;
// a queue that would grow past 1000 packets is emptied instead. Packets
// handed out are new aPackets that the caller destroys. A queue destroyed
// while another thread waits on it lives until that waiter has returned.
uint64_t aPacketFifo_Create();
aErr aPacketFifo_Destroy(uint64_t* id);
aErr aPacketFifo_Put(uint64_t id, const aPacket* packet);
aPacket* aPacketFifo_Get(uint64_t id);
aPacket* aPacketFifo_Await(uint64_t id, uint32_t ms);
aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFilter filter, void* reference);
// Waits up to `ms` for a packet the filter selects; each packet is shown to
// the filter at most once per call, however often the waiter wakes.
aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFilter filter, void* reference, uint32_t ms);
// Waits up to `ms` until the queue holds a packet, and takes none; false on
// timeout or when the queue is gone.
bool aPacketFifo_AwaitAny(uint64_t id, uint32_t ms);
// Removes every packet the filter selects; returns how many.
uint32_t aPacketFifo_DrainPackets(uint64_t id, aPacketFilter filter, void* reference);
uint32_t aPacketFifo_GetLength(uint64_t id);

// Longest queue before a put empties it.
#define aPACKETFIFO_MAX_LENGTH 1000
