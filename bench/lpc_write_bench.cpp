// Firmware into an LPC17xx through its ISP boot ROM, simulated on a
// pseudo-terminal paced at 115200 baud 8N1 with a flash that takes 100 ms
// for an erase (of one sector or several consecutive ones) and 1 ms to
// program 256 bytes: our client (unlock,
// prepare and erase every sector, then the recovery's chunks of 4096 bytes
// written to RAM and copied to flash, echo off) and Debian's lpc21isp with
// the same image. The ceiling is the line rate of UU data: 45 payload bytes
// per 63-character line, 8,228 bytes/s at 115200. Goal: our write phase at
// least 0.93 of it, and ahead of lpc21isp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "LpcUartRom.h"
#include "NXPSerialClass.h"
#include "ProcessRunner.h"
#include "TempDir.h"

namespace {

constexpr uint32_t kBaud = 115200;
constexpr double kCeiling = kBaud / 10.0 / 63.0 * 45.0;  // payload bytes per second
constexpr uint32_t kChunk = 4096;

using Clock = std::chrono::steady_clock;

bootrom::LpcIspOptions Datasheet() {
  bootrom::LpcIspOptions options;
  options.erase_ms = 100;  // a sector or several consecutive ones, as the datasheet has it
  options.copy_ms_per_256 = 1;
  return options;
}

struct PacedRom {
  bootrom::LpcUartRom rom{Datasheet(), kBaud};
  PacedRom() { rom.Open(); }
};

std::vector<uint8_t> Image(uint32_t size) {
  std::vector<uint8_t> image(size);
  for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 29 + 3);
  return image;
}

void Report(benchmark::State& state, uint32_t size, double seconds, const char* name) {
  state.counters[std::string(name) + "_bytes_per_s"] = size / seconds;
  state.counters[std::string(name) + "_of_ceiling"] = size / seconds / kCeiling;
}

// The recovery's own sequence; the write phase is timed on its own too.
void Ours(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> image = Image(size);
  for (auto _ : state) {
    PacedRom paced;
    NXPSerialClass client;
    const Clock::time_point start = Clock::now();
    bool ok = client.Connect(paced.rom.path(), kBaud) == aErrNone && client.Sync() == aErrNone &&
              client.Unlock() == aErrNone && client.Prepare(0, 29) == aErrNone && client.Erase(0, 29) == aErrNone &&
              client.SetEcho(false) == aErrNone;
    const Clock::time_point writing = Clock::now();
    for (uint32_t offset = 0; ok && offset < size; offset += kChunk) {
      const uint32_t n = std::min(kChunk, size - offset);
      std::vector<uint8_t> chunk(NXPSerialClass::CopyLength(n), 0xFF);
      std::copy(image.begin() + offset, image.begin() + offset + n, chunk.begin());
      const uint32_t length = static_cast<uint32_t>(chunk.size());
      ok = client.Write(NXPSerialClass::WRITE_ADDRESS, length, chunk.data()) == aErrNone &&
           client.Prepare(NXPSerialClass::SectorFromAddress(offset),
                          NXPSerialClass::SectorFromAddress(offset + length - 1)) == aErrNone &&
           client.CopyToFlash(offset, NXPSerialClass::WRITE_ADDRESS, length) == aErrNone;
    }
    const Clock::time_point written = Clock::now();
    ok = ok && client.SetEcho(true) == aErrNone && client.ExecuteFrom(0) == aErrNone;
    const Clock::time_point end = Clock::now();
    if (!ok || paced.rom.rom().Flash() != [&] {
          std::vector<uint8_t> expected(bootrom::LpcIspRom::kFlashSize, 0xFF);
          std::copy(image.begin(), image.end(), expected.begin());
          return expected;
        }()) {
      state.SkipWithError("the image did not arrive");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    Report(state, size, std::chrono::duration<double>(written - writing).count(), "write_phase");
    Report(state, size, std::chrono::duration<double>(end - start).count(), "whole_job");
  }
}

// lpc21isp's whole job, synchronisation to start, on the same paced ROM.
void Lpc21isp(benchmark::State& state) {
  if (access("/usr/bin/lpc21isp", X_OK) != 0) {
    state.SkipWithError("lpc21isp is not installed");
    return;
  }
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> image = Image(size);
  testsupport::TempDir temp;
  const std::string path = (temp.path() / "image.bin").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                              static_cast<std::streamsize>(image.size()));
  for (auto _ : state) {
    PacedRom paced;
    const Clock::time_point start = Clock::now();
    const auto run = testsupport::RunProcess({"/usr/bin/lpc21isp", "-bin", "-wipe", path, paced.rom.path(),
                                              std::to_string(kBaud), "14746"},
                                             std::chrono::seconds(300));
    const Clock::time_point end = Clock::now();
    if (run.exit_code != 0) {
      state.SkipWithError("lpc21isp failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    Report(state, size, std::chrono::duration<double>(end - start).count(), "whole_job");
  }
}

BENCHMARK(Ours)->Arg(64 * 1024)->Arg(256 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(Lpc21isp)->Arg(64 * 1024)->Arg(256 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  printf("line-rate ceiling of UU data at %u baud: %.0f payload bytes/s\n", kBaud, kCeiling);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
