// The network link server's cost. Goals: a UEI get (system model) through
// client link → server → device link → simulated module at least 0.6 of
// the same get straight over the device link; stream samples reaching each
// of two subscribers at least 0.9 of the rate one device link takes them
// in; a 1 MiB firmware transfer (update entity, UEI bytes, pooled packets,
// 256-byte blocks) through a server within 1.5 × the same transfer direct;
// a served module with one idle client below 1 % of a core. Medians of 5
// with their spread; the round trip is shown with the default access
// control (peers of this user only) and without it, and beside a bare
// ZeroMQ round trip on loopback, the floor of any path through a server.
// Run it inside a network namespace (tools/run-in-netns.sh).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <czmq.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "EntityTransferRun.h"
#include "SimTransports.h"
#include "aLink.h"
#include "aServer.h"
#include "aTime.h"
#include "aUEI.h"

namespace {

constexpr uint8_t kAddress = 2;
constexpr uint8_t kSystem = 3;
constexpr int kSamples = 100000;
constexpr int kRepetitions = 5;
constexpr uint32_t kImage = 1u << 20;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

struct Scene {
  std::shared_ptr<sim::Module> module;
  std::unique_ptr<sim::TcpTransport> tcp;
  aLinkRef device = 0;
  aServer* server = nullptr;
  uint16_t port = 0;

  Scene() {
    sim::ModuleConfig config;
    config.address = kAddress;
    config.heartbeat_seconds = 1;
    module = std::make_shared<sim::Module>(config);
    tcp = std::make_unique<sim::TcpTransport>(module, "127.0.0.1", 0);
    tcp->Start();
    device = aLink_CreateTCPIP(config.serial, kLoopback, tcp->port());
  }
  ~Scene() {
    if (server) aServer_Destroy(&server);
    aLink_Destroy(&device);
    tcp->Stop();
  }
  bool Serve(bool any_local_user = false) {
    server = aServer_Create(static_cast<int>(device), 0, true);
    return server && aServer_AdmitAnyLocalUser(server, any_local_user) == aErrNone &&
           aServer_Start(server) == aErrNone && aServer_GetPort(server, &port) == aErrNone;
  }
};

bool is_model(const aPacket* packet, void*) { return packet->dataSize == 4 && packet->data[1] == 8; }

void RoundTrips(benchmark::State& state, aLinkRef link) {
  const uint8_t get[3] = {kSystem, 0x48, 0};
  aPacket* request = aPacket_CreateWithData(kAddress, sizeof get, get);
  for (auto _ : state) {
    aLink_PutPacket(link, request);
    aPacket* reply = aLink_AwaitFirst(link, is_model, nullptr, 2000);
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
    aPacket_Destroy(&reply);
  }
  aPacket_Destroy(&request);
}

void BM_Direct(benchmark::State& state) {
  Scene scene;
  RoundTrips(state, scene.device);
}

void BM_ThroughServer(benchmark::State& state) {
  Scene scene;
  if (!scene.Serve(state.range(0) != 0)) {
    state.SkipWithError("no server");
    return;
  }
  aLinkRef client = aLink_CreateClient(kLoopback, scene.port, 0);
  RoundTrips(state, client);
  aLink_Destroy(&client);
}

// A DEALER and a ROUTER echoing on loopback TCP, each on its own thread.
void BM_ZeroMQEcho(benchmark::State& state) {
  zsock_t* router = zsock_new(ZMQ_ROUTER);
  const int port = zsock_bind(router, "tcp://127.0.0.1:*");
  zsock_t* dealer = zsock_new(ZMQ_DEALER);
  zsock_connect(dealer, "tcp://127.0.0.1:%d", port);
  zsock_set_rcvtimeo(router, 100);
  std::atomic<bool> running{true};
  std::thread echo([&] {
    while (running)
      if (zmsg_t* message = zmsg_recv(router)) zmsg_send(&message, router);
  });
  const uint8_t packet[5] = {kAddress, 3, kSystem, 0x48, 0};
  for (auto _ : state) {
    zframe_t* frame = zframe_new(packet, sizeof packet);
    zframe_send(&frame, dealer, 0);
    zframe_t* reply = zframe_recv(dealer);
    zframe_destroy(&reply);
  }
  running = false;
  echo.join();
  zsock_destroy(&dealer);
  zsock_destroy(&router);
}

struct TransferScene {
  std::shared_ptr<sim::Module> module;
  std::unique_ptr<sim::TcpTransport> tcp;
  TransferScene() {
    sim::ModuleConfig config;
    config.address = 6;
    config.block_size = 256;
    config.uei_bytes = true;
    config.protocol_features = 0x80000000;  // pooled packets
    module = std::make_shared<sim::Module>(config);
    tcp = std::make_unique<sim::TcpTransport>(module, "127.0.0.1", 0);
    tcp->Start();
  }
};

void BM_Transfer(benchmark::State& state) {
  static TransferScene scene;
  std::vector<uint8_t> image(4 + kImage);
  image[2] = 0x10;  // load address 0x1000
  for (uint32_t i = 0; i < kImage; ++i) image[4 + i] = static_cast<uint8_t>(i * 13);
  TimeEntityTransfers(state, *scene.module, scene.tcp->port(), image, EntityMode::kUEIBytesPooled,
                      state.range(0) ? EntityPath::kThroughServer : EntityPath::kDirect);
}

BENCHMARK(BM_Direct)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(kRepetitions);
BENCHMARK(BM_ThroughServer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(kRepetitions);
BENCHMARK(BM_ZeroMQEcho)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(kRepetitions);
BENCHMARK(BM_Transfer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);

// Every repetition's time per iteration, by benchmark name.
class SpreadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration)
        times_[run.run_name.str()].push_back(run.GetAdjustedRealTime() /
                                             benchmark::GetTimeUnitMultiplier(run.time_unit));
    ConsoleReporter::ReportRuns(runs);
  }
  std::vector<double> Times(const std::string& name) const {
    const auto found = times_.find(name);
    return found == times_.end() ? std::vector<double>{} : found->second;
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void enable_stream(sim::Module& module) {
  sim::Packet request{kAddress, {93, 0x81, 0, kAddress, kSystem, 12, 0}};
  module.Handle(request, [](const sim::Packet&) {});
}

// Samples per second one device link's reader takes in.
double DirectStreamRate() {
  Scene scene;
  enable_stream(*scene.module);
  std::atomic<int> seen{0};
  aLink_InstallUserPacketFilter(
      scene.device,
      [](const aPacket* packet, void* count) {
        if (aUEI_isStreamPacket(packet)) ++*static_cast<std::atomic<int>*>(count);
        return aUEI_isStreamPacket(packet);
      },
      &seen);
  const uint32_t start = aTime_GetMSTicks();
  for (int i = 0; i < kSamples; ++i) scene.module->SendStreamSample(kSystem, 12, 0, 3, static_cast<uint32_t>(i));
  while (seen < kSamples && aTime_GetMSTicks() - start < 30000) aTime_MSSleep(1);
  const double seconds = (aTime_GetMSTicks() - start) / 1000.0;
  aLink_InstallUserPacketFilter(scene.device, nullptr, nullptr);
  return seen / seconds;
}

// Samples per second each of two subscribing clients receives (the slower),
// counted until all but the last frame's worth have arrived: the server
// sends a partly filled frame at the module's next heartbeat (up to a
// second later, by design), which says nothing of the rate.
double FanOutRate() {
  constexpr int kCounted = kSamples - 256;  // a full frame holds 214
  Scene scene;
  if (!scene.Serve()) return 0;
  zsock_t* subscribers[2];
  const uint8_t enable[9] = {kAddress, 7, 93, 0x81, 0, kAddress, kSystem, 12, 0};
  for (zsock_t*& subscriber : subscribers) {
    subscriber = zsock_new(ZMQ_DEALER);
    zsock_connect(subscriber, "tcp://127.0.0.1:%d", scene.port);
    zframe_t* frame = zframe_new(enable, sizeof enable);
    zframe_send(&frame, subscriber, 0);
    zframe_t* reply = zframe_recv(subscriber);
    zframe_destroy(&reply);
  }
  const uint32_t start = aTime_GetMSTicks();
  std::thread producer([&scene] {
    for (int i = 0; i < kSamples; ++i) scene.module->SendStreamSample(kSystem, 12, 0, 3, static_cast<uint32_t>(i));
  });
  double slowest = 1e12;
  for (zsock_t* subscriber : subscribers) {
    int samples = 0;
    zsock_set_rcvtimeo(subscriber, 3000);
    while (samples < kCounted) {
      zframe_t* frame = zframe_recv(subscriber);
      if (!frame) break;
      for (size_t at = 0; at + 1 < zframe_size(frame); at += zframe_data(frame)[at + 1] + 2u) ++samples;
      zframe_destroy(&frame);
    }
    const double rate = samples / ((aTime_GetMSTicks() - start) / 1000.0);
    if (rate < slowest) slowest = rate;
  }
  producer.join();
  for (zsock_t*& subscriber : subscribers) zsock_destroy(&subscriber);
  return slowest;
}

// Share of one core the serving process uses while a client stays idle.
double IdleCpuPercent() {
  Scene scene;
  if (!scene.Serve()) return -1;
  aLinkRef client = aLink_CreateClient(kLoopback, scene.port, 0);
  aTime_MSSleep(500);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const uint32_t start = aTime_GetMSTicks();
  aTime_MSSleep(5000);
  getrusage(RUSAGE_SELF, &after);
  const double wall = (aTime_GetMSTicks() - start) / 1000.0;
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                     seconds(before.ru_stime);
  aLink_Destroy(&client);
  return 100 * cpu / wall;
}

void PrintSpread(const char* what, const std::vector<double>& times, double unit, const char* unit_name) {
  if (times.empty()) return;
  printf("  %-44s median %8.1f %s (%.1f to %.1f)\n", what, Median(times) * unit, unit_name,
         *std::min_element(times.begin(), times.end()) * unit, *std::max_element(times.begin(), times.end()) * unit);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SpreadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto direct = reporter.Times("BM_Direct/min_time:1.000/repeats:5");
  const auto served = reporter.Times("BM_ThroughServer/0/min_time:1.000/repeats:5");
  const auto any_user = reporter.Times("BM_ThroughServer/1/min_time:1.000/repeats:5");
  const auto zeromq = reporter.Times("BM_ZeroMQEcho/min_time:1.000/repeats:5");
  const auto transfer_direct = reporter.Times("BM_Transfer/0/iterations:1/repeats:5");
  const auto transfer_served = reporter.Times("BM_Transfer/1/iterations:1/repeats:5");
  printf("\nround trip, medians of %d (spread):\n", kRepetitions);
  PrintSpread("direct", direct, 1e6, "us");
  PrintSpread("through the server (access control on)", served, 1e6, "us");
  PrintSpread("through the server (any local user)", any_user, 1e6, "us");
  PrintSpread("bare ZeroMQ echo on loopback", zeromq, 1e6, "us");
  if (!direct.empty() && !served.empty())
    printf("  ratio direct / through the server %.2f (goal: at least 0.60); access control costs %.1f us\n",
           Median(direct) / Median(served), (Median(served) - Median(any_user)) * 1e6);
  printf("1 MiB firmware transfer, UEI bytes, pooled packets, 256-byte blocks:\n");
  PrintSpread("direct", transfer_direct, 1, "s");
  PrintSpread("through the server", transfer_served, 1, "s");
  if (!transfer_direct.empty() && !transfer_served.empty())
    printf("  through the server / direct %.2f (goal: at most 1.5)\n", Median(transfer_served) / Median(transfer_direct));
  std::vector<double> straight, fanned;
  for (int i = 0; i < kRepetitions; ++i) {
    straight.push_back(DirectStreamRate());
    fanned.push_back(FanOutRate());
  }
  printf("stream samples per second, medians of %d: one device link %.0f (%.0f to %.0f), each of two subscribers "
         "%.0f (%.0f to %.0f), ratio %.2f (goal: at least 0.90)\n",
         kRepetitions, Median(straight), *std::min_element(straight.begin(), straight.end()),
         *std::max_element(straight.begin(), straight.end()), Median(fanned),
         *std::min_element(fanned.begin(), fanned.end()), *std::max_element(fanned.begin(), fanned.end()),
         Median(fanned) / Median(straight));
  printf("idle: a served module with one idle client uses %.2f %% of a core (goal: below 1)\n", IdleCpuPercent());
  benchmark::Shutdown();
  return 0;
}
