// The network link server's cost: round trips of a UEI get (system model)
// through a client link → server → device link → simulated module, against
// the same get straight over the device link; and the rate at which stream
// samples reach each of two subscribing clients, against the rate at which
// one device link takes them in directly. Run it inside a network
// namespace (tools/run-in-netns.sh): the server answers discovery.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <czmq.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "RatioReporter.h"
#include "SimTransports.h"
#include "aLink.h"
#include "aServer.h"
#include "aTime.h"
#include "aUEI.h"

namespace {

constexpr uint8_t kAddress = 2;
constexpr uint8_t kSystem = 3;
constexpr int kSamples = 100000;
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
  bool Serve() {
    server = aServer_Create(static_cast<int>(device), 0, true);
    return server && aServer_Start(server) == aErrNone && aServer_GetPort(server, &port) == aErrNone;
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
  if (!scene.Serve()) {
    state.SkipWithError("no server");
    return;
  }
  aLinkRef client = aLink_CreateClient(kLoopback, scene.port, 0);
  RoundTrips(state, client);
  aLink_Destroy(&client);
}

BENCHMARK(BM_Direct)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ThroughServer)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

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

// Samples per second each of two subscribing clients receives (the slower).
double FanOutRate() {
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
    while (samples < kSamples) {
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double direct = reporter.Seconds("BM_Direct/min_time:2.000");
  const double served = reporter.Seconds("BM_ThroughServer/min_time:2.000");
  if (direct > 0 && served > 0)
    printf("\nround trips per second: direct %.0f, through the server %.0f, ratio %.2f\n", 1 / direct, 1 / served,
           direct / served);
  const double straight = DirectStreamRate();
  const double fanned = FanOutRate();
  printf("stream samples per second: one device link %.0f, each of two subscribers %.0f, ratio %.2f\n", straight,
         fanned, straight > 0 ? fanned / straight : 0.0);
  benchmark::Shutdown();
  return 0;
}
