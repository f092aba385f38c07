// The whole `updater -U` process against a simulated module over TCP (a
// 1 MiB image, the module's 256-byte blocks), with UEI bytes and with raw
// packets (-m 0), beside the update entity moving the same image inside
// this process. Goal: the process within 1.3 times the entity's transfer
// plus the time the module itself spends restarting; and after LOAD, the
// restarted loader found within 0.3 s of its port accepting again.
// Discovery multicasts: run through tools/run-in-netns.sh.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BirdWriter.h"
#include "EntityTransferRun.h"
#include "ProcessRunner.h"
#include "RatioReporter.h"
#include "SimTransports.h"
#include "TempDir.h"
#include "UpdateServer.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 6;
constexpr uint32_t kImage = 1u << 20;
constexpr uint32_t kLoadAddress = 0x00010000;
constexpr const char* kNamespaceAddress = "192.0.2.1";
constexpr int kRuns = 5;

sim::ModuleConfig TargetConfig() {
  sim::ModuleConfig config;
  config.serial = kSerial;
  config.address = kAddress;
  config.model = 0x0C;
  config.block_size = 256;
  config.uei_bytes = true;
  config.protocol_features = 0x80000000;  // pooled packets, as the tool asks
  return config;
}

std::vector<uint8_t> Firmware() {
  std::vector<uint8_t> data(kImage);
  for (uint32_t i = 0; i < kImage; ++i) data[i] = static_cast<uint8_t>(i * 13);
  return data;
}

// The tool's module (found by discovery) and the entity's own module on
// loopback, configured alike; our update server; the BIRD file.
struct Scene {
  testsupport::TempDir dir;
  UpdateServer server{dir.str() + "/server"};
  std::shared_ptr<sim::Module> target = std::make_shared<sim::Module>(TargetConfig());
  sim::TcpTransport target_tcp{target, kNamespaceAddress, 0};
  std::shared_ptr<sim::Module> direct = std::make_shared<sim::Module>(TargetConfig());
  sim::TcpTransport direct_tcp{direct, "127.0.0.1", 0};
  std::string bird = dir.str() + "/image.bird";
  bool ready = false;

  Scene() {
    BirdWriter writer;
    writer.AddFirmware(kLoadAddress, Firmware());
    writer.AddInfo("1001", "2.12.5", kSerial, "HS-CTL4");
    ready = writer.WriteFile(bird) && server.Start() > 0 && target_tcp.Start() &&
            target_tcp.StartDiscoveryResponder() && direct_tcp.Start();
  }
};

Scene& TheScene() {
  static Scene scene;
  return scene;
}

// Over all runs of the tool: the module's time with its port closed, and
// how soon the tool came back to a restarted loader.
double restart_seconds = 0;
int process_runs = 0;
std::vector<double> return_seconds;

// The module restarts into its new firmware as the tool ends; the next run
// starts once its port accepts again. False after 5 s.
bool AwaitPortOpen(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, kNamespaceAddress, &address.sin_addr);
  for (int attempt = 0; attempt < 250; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void UpdaterProcess(benchmark::State& state, bool uei_bytes) {
  Scene& scene = TheScene();
  if (!scene.ready) {
    state.SkipWithError("no scene (run through tools/run-in-netns.sh)");
    return;
  }
  std::vector<std::string> words = {UPDATER_PATH, "-U", "-d", "40F5849A", "-f", scene.bird,
                                    "-i", scene.dir.str() + "/store", "-u", scene.server.BaseURL()};
  if (!uei_bytes) words.insert(words.end(), {"-m", "0"});
  for (auto _ : state) {
    state.PauseTiming();
    const bool open = AwaitPortOpen(scene.target_tcp.port());
    state.ResumeTiming();
    if (!open) {
      state.SkipWithError("the module did not come back");
      break;
    }
    const testsupport::ProcessResult result = testsupport::RunProcess(words, std::chrono::seconds(120));
    if (result.exit_code != 0) {
      state.SkipWithError(("updater failed: " + result.out + result.err).c_str());
      break;
    }
    ++process_runs;
  }
  for (const sim::TcpTransport::RestartTimes& times : scene.target_tcp.TakeRestartTimes()) {
    restart_seconds += times.closed_for_ms / 1000.0;
    if (times.into_loader) return_seconds.push_back(times.found_after_ms / 1000.0);
  }
}

// The image as the tool sends it (load address first), timed from the
// first block to the last reply; UEI bytes pooled, as the tool asks for
// them from a module that offers both.
void EntityTransfer(benchmark::State& state, bool uei_bytes) {
  std::vector<uint8_t> image(4 + kImage);
  image[0] = kLoadAddress >> 24;
  image[1] = (kLoadAddress >> 16) & 0xFF;
  const std::vector<uint8_t> firmware = Firmware();
  std::copy(firmware.begin(), firmware.end(), image.begin() + 4);
  Scene& scene = TheScene();
  if (!scene.ready) {
    state.SkipWithError("no scene (run through tools/run-in-netns.sh)");
    return;
  }
  TimeEntityTransfers(state, *scene.direct, scene.direct_tcp.port(), image,
                      uei_bytes ? EntityMode::kUEIBytesPooled : EntityMode::kRaw);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

BENCHMARK_CAPTURE(EntityTransfer, uei_bytes, true)->Iterations(1)->Repetitions(kRuns)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EntityTransfer, raw, false)->Iterations(1)->Repetitions(kRuns)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UpdaterProcess, uei_bytes, true)->Iterations(1)->Repetitions(kRuns)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UpdaterProcess, raw, false)->Iterations(1)->Repetitions(kRuns)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("HELMSPIRE_IN_NETNS")) {
    fprintf(stderr, "update_process_bench multicasts: run it through tools/run-in-netns.sh\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* kSuffix = "/iterations:1/repeats:5/real_time_median";
  // Into its loader, and back into the new firmware (seen when the next run
  // connects): the module's own share of each update.
  const double restarts = process_runs > 0 ? restart_seconds / process_runs : 0;
  for (const char* mode : {"uei_bytes", "raw"}) {
    const double entity = reporter.Seconds(std::string("EntityTransfer/") + mode + kSuffix);
    const double process = reporter.Seconds(std::string("UpdaterProcess/") + mode + kSuffix);
    if (entity > 0 && process > 0)
      printf("%s: updater -U %.2f s, entity transfer %.2f s + module restarts %.2f s, ratio %.2f (goal: at most 1.3)\n",
             mode, process, entity, restarts, process / (entity + restarts));
  }
  printf("after LOAD, loader found %.0f ms (median) after the module accepted connections again (goal: within 300 ms)\n",
         1000 * Median(return_seconds));
  benchmark::Shutdown();
  return 0;
}
