#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "aError.h"
#include "aLink.h"
#include "aLinkSpec.h"
#include "aUEI.h"

namespace Tolvenar {
namespace Helmspire {

// Network-server configuration of a link.
struct aNetConfig {
  uint8_t enabled = 1;      // open modules through a local link server (shared by processes)
  uint8_t fallback = 1;     // retry discovery with the other family of link types
  uint8_t localOnly = 1;    // passed to the server
  uint16_t assignedPort = 0;
  uint32_t networkInterface = 0x0100007F;  // 127.0.0.1, network byte order
};

// One engine link to a module, found from a linkSpec. Every operation
// returns an aErr; nothing throws.
class Link {
 public:
  explicit Link(const char* name = "Link");
  Link(const linkSpec& spec, const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  aErr setLinkSpecifier(const linkSpec& spec);
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr getConfig(aNetConfig* config) const;
  aErr setConfig(const aNetConfig& config);
  const char* getName() const;

  aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
  aErr connect();
  // Shares `other`'s engine link, reaching this link's own module through it.
  aErr connectThroughLinkModule(Link& other);
  bool isConnected() const;
  int getStatus() const;
  aErr disconnect();
  aErr reset();
  aLinkRef linkRef() const;

  aErr getModuleAddress(uint8_t* address);
  aErr sendUEI(const uei& request);
  aErr sendUEI(const uei& request, uint8_t subindex);
  // The first matching reply within 1000 ms (4000 ms for a bytes transfer
  // above 1000 bytes); `filter` defaults to the UEI reply filter.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply,
                  aPacketFilter filter = nullptr);
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
  aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
  // The first packet from `address` within 1000 ms whose first `*length`
  // data bytes equal `match`; `*length` becomes its data size.
  aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer);
  aErr enablePooledPackets(bool on);

  // The UEI reply filter: module, command, exact option byte and index.
  static bool sUEIFilter(const aPacket* packet, void* reference);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace Helmspire
}  // namespace Tolvenar
