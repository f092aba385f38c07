#pragma once

#include <cstdint>

// One multicast UDP endpoint: a sender (sends to the group) or a receiver
// (bound to the group's port). Addresses and interfaces are IPv4 values in
// network byte order; 0 and 127.0.0.1 mean loopback.
struct aMulticast;

aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t group, uint16_t port, bool sender);
// Bytes sent, or -1 on error, -2 for a null handle, -3 for a receiver.
int aMulticast_Send(aMulticast* endpoint, const void* data, int length);
// Bytes of one datagram (1 second time-out), or -1 on error or time-out,
// -2 for a null handle, -3 for a sender.
int aMulticast_Receive(aMulticast* endpoint, void* buffer, int size);
int aMulticast_Destroy(aMulticast** endpoint);
// Makes multicast datagrams sent on the UDP socket `fd` leave through the
// interface with this IPv4 address (network byte order); false on failure.
bool aMulticast_SetSendInterface(int fd, uint32_t interface);
