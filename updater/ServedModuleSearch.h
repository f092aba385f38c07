#pragma once

// Modules that link servers share with this host, on this host (loopback)
// or on another one (announced by beacon on one of this host's interfaces),
// and connecting to one as a client of its server.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Module.h"
#include "aLinkSpec.h"

struct ServedModule {
  linkSpec spec{};            // the server's announcement: serial, model, address, port
  uint32_t networkInterface;  // where it was heard, network byte order
};

// Every module announced on loopback and on each IPv4 interface, each once,
// passed to `heard` as it is heard until `heard` returns false.
void FindServedModules(const std::function<bool(const ServedModule&)>& heard);
// The same as a list; with a serial number, the search ends at the first
// announcement of that module.
std::vector<ServedModule> FindServedModules(std::optional<uint32_t> serial = std::nullopt);

// Opens the module as a client of the server that announced it.
aErr ConnectToServedModule(Tolvenar::Helmspire::Module& module, const ServedModule& served);
