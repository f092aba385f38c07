#pragma once

#include <cstddef>
#include <cstdint>

#include "aLinkSpec.h"

// Called once per module found, on the enumerating thread. `*found` is false
// on entry; the callback sets it when it takes the module (every call that
// leaves it set counts). Returning false stops the enumeration. The record
// lives only for the call.
typedef bool (*aDiscoveryCallback)(const linkSpec* spec, bool* found, void* user);

// Finds the modules of a transport (USB, TCPIP, or a network type for link
// servers); returns how many the callback took. Interfaces are IPv4 values
// in network byte order; 0 and 127.0.0.1 mean loopback.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* user,
                                    uint32_t networkInterface);
// The first module with that serial number (or with any non-zero one), or
// null; the caller releases it with aLinkSpec_Destroy.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);
// The link-server search alone: local multicast on loopback, else a beacon
// on the given interface.
uint8_t aDiscovery_Enumerate_aNetModules(aDiscoveryCallback callback, void* user,
                                         uint32_t networkInterface);
// The host's IPv4 interface addresses as CZMQ lists them, at most `max`.
uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t max);
// Dotted text of an address; 0 when the buffer is under 16 bytes.
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t length);

// The searches behind the enumeration, one per way of finding modules.
uint8_t aDiscovery_EnumerateUSB(linkType type, aDiscoveryCallback callback, void* user);
// Modules on USB that this process may not open (their device node's
// permissions), so that no search can list them.
uint8_t aDiscovery_CountUnopenableUSB(void);
uint8_t aDiscovery_EnumerateTCPIP(linkType type, aDiscoveryCallback callback, void* user,
                                  uint32_t networkInterface);

// The link servers' discovery constants.
#define aDISCOVERY_LOCAL_GROUP "224.0.0.7"
#define aDISCOVERY_LOCAL_PORT 9850
#define aDISCOVERY_LOCAL_REPLY_PORT 9950
#define aDISCOVERY_LOCAL_PORTS 50
#define aDISCOVERY_LOCAL_REQUEST 0xABCDDCBAu
#define aDISCOVERY_BEACON_PORT 8585
#define DISCOVERY_BEACON_FILTER "Helmspire2-Discovery"
