#pragma once

#include <cstddef>
#include <cstdint>

#include "Link.h"

namespace Tolvenar {
namespace Helmspire {

// One module at one module address, with the link that reaches it.
class Module {
 public:
  Module(uint8_t address, uint8_t model = 0);
  Module(uint8_t address, bool networkingMode, uint8_t model);
  virtual ~Module();

  aErr connect(linkType type, uint32_t serialNumber);
  aErr discoverAndConnect(linkType type, uint32_t serialNumber);
  aErr connectFromSpec(const linkSpec& spec);
  // Reaches a module behind `router` over the router's link.
  aErr connectThroughLinkModule(Module* router);
  aErr reconnect();
  bool isConnected() const;
  int getStatus() const;
  aErr disconnect();

  uint8_t getModuleAddress() const { return address_; }
  void setModuleAddress(uint8_t address) { address_ = address; }
  void setNetworkingMode(bool on) { networking_ = on; }
  Link* getLink() { return link_.get(); }
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr getConfig(aNetConfig* config) const;
  aErr setConfig(const aNetConfig& config);

  aErr getBuild(uint32_t* build);
  // 0 when the module supports the get (0x40) or set (0x80) of the option.
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  aErr classQuantity(uint8_t entityClass, uint8_t* count);
  aErr subClassQuantity(uint8_t entityClass, uint8_t subclass, uint8_t* count);
  aErr entityGroup(uint8_t entityClass, uint8_t group, uint8_t* value);
  // The module echoes the bytes back.
  aErr debug(const uint8_t* data, uint8_t length);
  aErr enablePacketLog(const char* path) { return link_ ? link_->enablePacketLog(path) : aErrInitialization; }
  aErr disablePacketLog() { return link_ ? link_->disablePacketLog() : aErrInitialization; }

 private:
  aErr _autoNetwork(aErr connected);
  aErr Query(const uint8_t* request, uint8_t length, uint8_t matched, uint8_t* reply,
             uint8_t* reply_length);
  aErr QueryByte(const uint8_t* request, uint8_t length, uint8_t* value);

  std::unique_ptr<Link> link_;
  uint8_t address_;
  bool networking_;
  uint8_t model_;
};

}  // namespace Helmspire
}  // namespace Tolvenar
