#pragma once

// The update entity moving a firmware image to a simulated module over TCP
// on loopback, as the tool does once the module's loader runs: what the
// transfer benchmarks time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "SimModule.h"

enum class EntityMode { kRaw, kUEIBytes, kUEIBytesPooled };
// Straight to the module, or through a link server of this process on
// loopback (the default of the object layer).
enum class EntityPath { kDirect, kThroughServer };

// One timed transfer of `image` (load address first) per iteration, to the
// simulated module `simulated` listening on 127.0.0.1:`port`; the module's
// loader is started first (untimed) when it still runs its application.
void TimeEntityTransfers(benchmark::State& state, sim::Module& simulated, uint16_t port,
                         const std::vector<uint8_t>& image, EntityMode mode,
                         EntityPath path = EntityPath::kDirect);
