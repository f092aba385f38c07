// A loader image into an i.MX chip's RAM through its serial download ROM,
// simulated on a pseudo-terminal paced at 115200 baud 8N1: our loader's
// writeLoader (liveness check, write command, 1024-byte packets, the
// completion word) and Debian's imx_uart with the same image. The ceiling
// is the raw line rate, 11,520 bytes/s; goal: at least 0.9 of it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "ProcessRunner.h"
#include "SDPLoader.h"
#include "SdpRomLinks.h"
#include "Serial_SDPLoader.h"
#include "TempDir.h"

namespace {

constexpr uint32_t kBaud = 115200;
constexpr double kCeiling = kBaud / 10.0;  // bytes per second of 8N1
constexpr uint32_t kAddress = 0x20200000;

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Image(uint32_t size) {
  std::vector<uint8_t> image(size);
  for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 29 + 3);
  return image;
}

void Report(benchmark::State& state, uint32_t size, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["bytes_per_s"] = size / seconds;
  state.counters["of_line_rate"] = size / seconds / kCeiling;
}

// From the first liveness check to the completion word; opening the port
// (its settling second) is not the transfer's.
void Ours(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> image = Image(size);
  for (auto _ : state) {
    bootrom::SdpUartRom rom({}, kBaud);
    SDPLoader loader;
    if (!rom.Open() || !loader.setLoader(new Serial_SDPLoader(rom.path().c_str())) || loader.init() != 0) {
      state.SkipWithError("cannot reach the simulated ROM");
      break;
    }
    const Clock::time_point start = Clock::now();
    const uint8_t result = loader.writeLoader(image, kAddress);
    const Clock::time_point end = Clock::now();
    if (result != 0 || rom.rom().Memory(kAddress, size) != image) {
      state.SkipWithError("the image did not arrive");
      break;
    }
    Report(state, size, std::chrono::duration<double>(end - start).count());
  }
}

// imx_uart's whole job, association to completion, on the same paced ROM.
void ImxUart(benchmark::State& state) {
  if (access("/usr/bin/imx_uart", X_OK) != 0) {
    state.SkipWithError("imx_uart is not installed");
    return;
  }
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> image = Image(size);
  testsupport::TempDir temp;
  const std::string path = (temp.path() / "image.bin").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                              static_cast<std::streamsize>(image.size()));
  const std::string config = (temp.path() / "helmspire-rt.conf").string();
  std::ofstream(config) << "helmspire-rt\nhid,1024,0x20200000,0x20200000,0x80000\n" << path << ":load 0x20200000\n";
  for (auto _ : state) {
    bootrom::SdpUartRom rom({}, kBaud);
    if (!rom.Open()) {
      state.SkipWithError("cannot open the simulated ROM");
      break;
    }
    const Clock::time_point start = Clock::now();
    const auto run = testsupport::RunProcess({"/usr/bin/imx_uart", "-n", rom.path(), config}, std::chrono::seconds(60));
    const Clock::time_point end = Clock::now();
    if (run.exit_code != 0 || rom.rom().Memory(kAddress, size) != image) {
      state.SkipWithError("imx_uart failed");
      break;
    }
    Report(state, size, std::chrono::duration<double>(end - start).count());
  }
}

BENCHMARK(Ours)->Arg(64 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(ImxUart)->Arg(64 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  printf("raw line rate at %u baud 8N1: %.0f bytes/s\n", kBaud, kCeiling);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
