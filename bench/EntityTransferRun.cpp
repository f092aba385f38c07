/*
 * Each iteration builds a fresh `Module` and `UpdaterEntity` and connects them without timing. If
 * the simulated module still runs its application, the loader is started and the connection made
 * again. The mode decides which support checks run before `TransferPrepare`. Only
 * `FirmwareTransfer` is timed, and any failure ends the benchmark with an error.
 */
#include "EntityTransferRun.h"

#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "RecordingDisplay.h"
#include "UpdaterEntity.h"

namespace {

using Tolvenar::Helmspire::Module;

// Up to 3 s.
bool Connect(Module& module, uint32_t serial, uint16_t port, EntityPath path) {
  Tolvenar::Helmspire::aNetConfig config;
  // The link server is used only for `kThroughServer`.
  config.enabled = path == EntityPath::kThroughServer ? 1 : 0;
  module.setConfig(config);
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serial_num = serial;
  spec.address = htonl(INADDR_LOOPBACK);
  spec.port = port;
  // 30 attempts 100 ms apart; a failed attempt is disconnected before the next.
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (module.connectFromSpec(spec) == aErrNone) return true;
    module.disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

void TimeEntityTransfers(benchmark::State& state, sim::Module& simulated, uint16_t port,
                         const std::vector<uint8_t>& image, EntityMode mode, EntityPath path) {
  testsupport::RecordingDisplay display;
  const uint32_t serial = simulated.Config().serial;
  for (auto _ : state) {
    state.PauseTiming();
    Module module(simulated.Config().address, true, 0);
    UpdaterEntity entity;
    bool ready = Connect(module, serial, port, path);
    entity.init(&module, 0, true, false);
    if (ready && !simulated.RunningLoader()) {
      ready = entity.LoaderInit() == aErrNone && entity.LoaderStart() == aErrNone;
      // After the loader start, the connection is dropped and made again.
      module.disconnect();
      ready = ready && Connect(module, serial, port, path);
    }
    if (ready && mode != EntityMode::kRaw) ready = entity.CheckUEIDataSupport() == aErrNone;
    if (ready && mode == EntityMode::kUEIBytesPooled) ready = entity.CheckPooledPacketsSupport() == aErrNone;
    // `TransferPrepare` fills `block`, and `FirmwareTransfer` uses it.
    uint16_t block = 0;
    ready = ready && entity.TransferPrepare(image.data(), image.size(), 0, block) == aErrNone;
    state.ResumeTiming();
    // `break` stops iterating once the run is marked skipped.
    if (!ready || entity.FirmwareTransfer(image.data(), image.size(), block, display) != aErrNone) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
}
