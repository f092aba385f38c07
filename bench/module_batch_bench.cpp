// A bench of modules in one run: `updater -G -U -d all -t TCP` over eight
// simulated modules with 1 MiB images each, against `updater -G -U -d
// SERIAL` for one of them alone. Goal: the eight within 2.5 times the one,
// on a 2-core machine. -OVERRIDE in both: a module already on the build
// would be skipped on the second run.
// Discovery multicasts: run through tools/run-in-netns.sh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BirdWriter.h"
#include "ProcessRunner.h"
#include "RatioReporter.h"
#include "SimTransports.h"
#include "TempDir.h"
#include "UpdateServer.h"

namespace {

namespace fs = std::filesystem;

constexpr int kModules = 8;
constexpr uint32_t kFirstSerial = 0x1B000001;
constexpr uint32_t kImage = 1u << 20;
constexpr const char* kNamespaceAddress = "192.0.2.1";
constexpr int kRuns = 3;

std::string Hex(uint32_t serial) {
  char text[9];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

sim::ModuleConfig Config(int index) {
  sim::ModuleConfig config;
  config.serial = kFirstSerial + static_cast<uint32_t>(index);
  config.address = static_cast<uint8_t>(10 + 2 * index);  // module addresses are even
  config.model = 0x0C;
  config.block_size = 256;
  config.uei_bytes = true;
  config.protocol_features = 0x80000000;  // pooled packets, as the tool asks
  config.build = 1000;
  config.next_build = 1001;
  return config;
}

struct Scene {
  testsupport::TempDir dir;
  UpdateServer server{dir.str() + "/server"};
  std::vector<std::shared_ptr<sim::Module>> modules;
  std::vector<std::unique_ptr<sim::TcpTransport>> transports;
  bool ready = true;

  Scene() {
    std::vector<uint8_t> firmware(kImage);
    for (int i = 0; i < kModules; ++i) {
      const sim::ModuleConfig config = Config(i);
      for (uint32_t at = 0; at < kImage; ++at) firmware[at] = static_cast<uint8_t>(at * 13 + i);
      const fs::path devices = fs::path(dir.str()) / "server" / "devices" / Hex(config.serial);
      fs::create_directories(devices);
      BirdWriter writer;
      writer.AddFirmware(0x00010000, firmware).AddInfo("1001", "2.12.5", config.serial, "HS-CTL4");
      ready = ready && writer.WriteFile((devices / "1001.bird").string());
      std::ofstream(devices / "builds") << "1001;2.12.5\n";
      std::ofstream(devices / "latest") << "1001 fw-bench\n";
      modules.push_back(std::make_shared<sim::Module>(config));
      transports.push_back(std::make_unique<sim::TcpTransport>(modules.back(), kNamespaceAddress, 0));
      ready = ready && transports.back()->Start() && transports.back()->StartDiscoveryResponder();
    }
    ready = ready && server.Start() > 0;
  }
};

Scene& TheScene() {
  static Scene scene;
  return scene;
}

void Update(benchmark::State& state, bool all) {
  Scene& scene = TheScene();
  if (!scene.ready) {
    state.SkipWithError("no scene (run through tools/run-in-netns.sh)");
    return;
  }
  const std::vector<std::string> words = {UPDATER_PATH, "-G", "-U", "-OVERRIDE", "-d", all ? "all" : Hex(kFirstSerial),
                                          "-t", "TCP", "-i", scene.dir.str() + "/store", "-u",
                                          scene.server.BaseURL()};
  for (auto _ : state) {
    state.PauseTiming();
    // The modules restart into their new build as a run ends: the next run
    // starts with every module back on its port.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.ResumeTiming();
    const testsupport::ProcessResult result = testsupport::RunProcess(words, std::chrono::seconds(600));
    if (result.exit_code != 0) {
      state.SkipWithError(("updater failed: " + result.out + result.err).c_str());
      break;
    }
  }
}

// The search alone, which waits out two seconds of silence after the last
// answer and asks each module its build: -d all starts each module as it
// is heard, so the eight's run lasts at least this long.
void Discovery(benchmark::State& state) {
  Scene& scene = TheScene();
  if (!scene.ready) {
    state.SkipWithError("no scene (run through tools/run-in-netns.sh)");
    return;
  }
  const std::vector<std::string> words = {UPDATER_PATH, "-D", "-t", "TCP", "-i", scene.dir.str() + "/store"};
  for (auto _ : state) {
    const testsupport::ProcessResult result = testsupport::RunProcess(words, std::chrono::seconds(60));
    if (result.exit_code != 0) {
      state.SkipWithError(("updater -D failed: " + result.err).c_str());
      break;
    }
  }
}

BENCHMARK(Discovery)->Iterations(1)->Repetitions(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Update, one_module, false)->Iterations(1)->Repetitions(kRuns)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Update, eight_modules, true)->Iterations(1)->Repetitions(kRuns)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("HELMSPIRE_IN_NETNS")) {
    fprintf(stderr, "module_batch_bench multicasts: run it through tools/run-in-netns.sh\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* kSuffix = "/iterations:1/repeats:3/real_time_median";
  const double one = reporter.Seconds(std::string("Update/one_module") + kSuffix);
  const double eight = reporter.Seconds(std::string("Update/eight_modules") + kSuffix);
  const double discovery = reporter.Seconds(std::string("Discovery") + kSuffix);
  if (one > 0 && eight > 0)
    printf("eight modules in one run %.2f s, one module alone %.2f s, ratio %.2f (goal: at most 2.5); the "
           "search alone (updater -D), which the updates overlap, %.2f s\n",
           eight, one, eight / one, discovery);
  benchmark::Shutdown();
  return 0;
}
