/*
 * Ties one Link to a module address. Each connect path goes through the link and then
 * _autoNetwork, which in networking mode asks the link for the module's address and adopts it. The
 * information queries (command 73) and the debug echo (command 23) go through Query. Query sends
 * the request's first byte as the command and the rest as data, then receives the answer for
 * address_ that repeats the request's first `matched` bytes. Methods here that use the link check
 * link_ first and return an error code without it.
 */
#include "Module.h"

#include <cstring>

#include "aDebug.h"
#include "aTime.h"

namespace Tolvenar {
namespace Helmspire {

namespace {

constexpr uint8_t kInformation = 73;
constexpr uint8_t kDebug = 23;
constexpr int kAutoNetworkTries = 4;
constexpr uint32_t kAutoNetworkPauseMs = 5;

}  // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : link_(std::make_unique<Link>("Link")), address_(address), networking_(networkingMode), model_(model) {}

Module::~Module() = default;

// The connection result is returned unchanged; a failed address lookup is only logged. The lookup
// is retried only while it answers aErrNotReady, up to four calls with 5 ms pauses between them.
// An answer of 0 leaves address_ as it is.
aErr Module::_autoNetwork(aErr connected) {
  if (connected != aErrNone || !networking_) return connected;
  uint8_t address = 0;
  aErr err = aErrNotReady;
  for (int i = 0; i < kAutoNetworkTries && err == aErrNotReady; ++i) {
    if (i) aTime_MSSleep(kAutoNetworkPauseMs);
    err = link_->getModuleAddress(&address);
  }
  if (err != aErrNone) aDebug_Print(0x40, "BOO! Failed to autoNetwork");
  if (err == aErrNone && address != 0 && address != address_) address_ = address;
  return connected;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
  // Serial number 0 is refused here, while discoverAndConnect passes it on to the link.
  if (serialNumber == 0) return aErrParam;
  return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
  if (!link_) return aErrInitialization;
  return _autoNetwork(link_->discoverAndConnect(type, serialNumber, model_));
}

aErr Module::connectFromSpec(const linkSpec& spec) {
  if (!link_) return aErrInitialization;
  if (link_->isConnected()) return aErrBusy;
  const aErr set = link_->setLinkSpecifier(spec);
  if (set != aErrNone) return set;
  return _autoNetwork(link_->connect());
}

// Copies the router's link specifier and network configuration. When networking is enabled, the
// specifier is pointed at the configured interface and assigned port. A link that is already
// connected returns aErrNone without touching the router.
aErr Module::connectThroughLinkModule(Module* router) {
  if (!link_ || !router || !router->link_) return aErrInitialization;
  if (link_->isConnected()) return aErrNone;
  linkSpec spec{};
  aNetConfig config;
  router->link_->getLinkSpecifier(&spec);
  router->link_->getConfig(&config);
  link_->setConfig(config);
  if (config.enabled) {
    spec.type = NETWORK;
    spec.address = config.networkInterface;
    spec.port = config.assignedPort;
  }
  link_->setLinkSpecifier(spec);
  const aErr err = link_->connectThroughLinkModule(*router->link_);
  // The caller's address names the module behind the router: keep it.
  if (err == aErrNone) networking_ = false;
  return err;
}

aErr Module::reconnect() {
  if (!link_) return aErrInitialization;
  return _autoNetwork(link_->connect());
}

bool Module::isConnected() const { return link_ && link_->isConnected(); }

int Module::getStatus() const { return link_ ? link_->getStatus() : aLINK_QUEUE_ERROR; }

aErr Module::disconnect() { return link_ ? link_->disconnect() : aErrInitialization; }

aErr Module::getLinkSpecifier(linkSpec* spec) const {
  return link_ ? link_->getLinkSpecifier(spec) : aErrNotReady;
}

aErr Module::getConfig(aNetConfig* config) const { return link_ ? link_->getConfig(config) : aErrNotReady; }

aErr Module::setConfig(const aNetConfig& config) { return link_ ? link_->setConfig(config) : aErrNotReady; }

// Sends a raw request and takes the answer that repeats its first
// `matched` bytes.
aErr Module::Query(const uint8_t* request, uint8_t length, uint8_t matched, uint8_t* reply,
                   uint8_t* reply_length) {
  if (!link_) return aErrInitialization;
  // The request's first byte is the command and the remaining length - 1 bytes are its data, so
  // length must be at least 1.
  aErr err = link_->sendPacket(address_, request[0], static_cast<uint8_t>(length - 1), request + 1);
  if (err != aErrNone) return err;
  *reply_length = matched;
  return link_->receivePacket(address_, request, reply_length, reply);
}

aErr Module::getBuild(uint32_t* build) {
  if (!build) return aErrParam;
  // The answer repeats [73, 255] and adds a 4-byte build at offset 2, for a length of 6.
  const uint8_t request[2] = {kInformation, 255};
  uint8_t reply[aPACKET_MAX_DATA], length = 0;
  const aErr err = Query(request, sizeof request, sizeof request, reply, &length);
  if (err != aErrNone) return err;
  if (length != 6) return aErrSize;
  *build = aUEI_RetrieveInt(reply + 2);
  return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // flags may be 0, the get bit or the set bit alone; both bits together or any other bit is
  // refused. The answer's sixth byte is the result.
  if ((flags & ~(ueiOPTION_GET | ueiOPTION_SET)) != 0 || flags == (ueiOPTION_GET | ueiOPTION_SET))
    return aErrParam;
  const uint8_t request[6] = {kInformation, 1, command, option, index, flags};
  uint8_t reply[aPACKET_MAX_DATA], length = 0;
  const aErr err = Query(request, sizeof request, 5, reply, &length);
  if (err != aErrNone) return err;
  return length == 6 ? static_cast<aErr>(reply[5]) : aErrUnknown;
}

// A module-information query whose answer repeats the request and adds
// one byte.
aErr Module::QueryByte(const uint8_t* request, uint8_t length, uint8_t* value) {
  if (!value) return aErrParam;
  uint8_t reply[aPACKET_MAX_DATA], reply_length = 0;
  const aErr err = Query(request, length, length, reply, &reply_length);
  if (err != aErrNone) return err;
  // The answer is the request plus one byte: classQuantity sends 3 bytes and reads the count from
  // reply[3].
  if (reply_length != length + 1) return aErrUnknown;
  *value = reply[length];
  return aErrNone;
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
  const uint8_t request[3] = {kInformation, 4, entityClass};
  return QueryByte(request, sizeof request, count);
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t subclass, uint8_t* count) {
  const uint8_t request[4] = {kInformation, 5, entityClass, subclass};
  return QueryByte(request, sizeof request, count);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t group, uint8_t* value) {
  const uint8_t request[4] = {kInformation, 6, entityClass, group};
  return QueryByte(request, sizeof request, value);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
  // A debug request is the command byte plus at most 27 data bytes. Only the command byte is
  // matched, and the whole echo is then compared.
  if ((!data && length > 0) || length > 27) return aErrParam;
  uint8_t request[aPACKET_MAX_DATA] = {kDebug};
  if (length) memcpy(request + 1, data, length);
  uint8_t reply[aPACKET_MAX_DATA], reply_length = 0;
  const aErr err = Query(request, static_cast<uint8_t>(length + 1), 1, reply, &reply_length);
  if (err != aErrNone) return err;
  return reply_length == length + 1 && memcmp(reply, request, reply_length) == 0 ? aErrNone : aErrIO;
}

}  // namespace Helmspire
}  // namespace Tolvenar
