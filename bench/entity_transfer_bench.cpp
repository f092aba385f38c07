// A 1 MiB firmware image to the simulated module over TCP on loopback, three
// ways (raw DATA packets, UEI bytes, UEI bytes with pooled packets), each
// sum-checked and written; and the raw DATA exchange by a plain blocking
// socket client against the same simulator. Goals: raw mode at least 0.5
// of the plain client; UEI bytes with pooling at least 5 times raw mode.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "EntityTransferRun.h"
#include "RatioReporter.h"
#include "SimTransports.h"

namespace {

constexpr uint32_t kImage = 1u << 20;
constexpr uint8_t kAddress = 6;

struct Simulator {
  std::shared_ptr<sim::Module> module;
  std::unique_ptr<sim::TcpTransport> transport;

  Simulator() {
    sim::ModuleConfig config;
    config.address = kAddress;
    config.block_size = 16384;
    config.uei_bytes = true;
    config.protocol_features = 0x80000000;
    module = std::make_shared<sim::Module>(config);
    transport = std::make_unique<sim::TcpTransport>(module, "127.0.0.1", 0);
    transport->Start();
  }
};

Simulator& Sim() {
  static Simulator simulator;
  return simulator;
}

std::vector<uint8_t> Image() {
  std::vector<uint8_t> data(4 + kImage);
  data[2] = 0x10;  // load address 0x1000
  for (uint32_t i = 0; i < kImage; ++i) data[4 + i] = static_cast<uint8_t>(i * 13);
  return data;
}

void Transfer(benchmark::State& state, EntityMode mode) {
  TimeEntityTransfers(state, *Sim().module, Sim().transport->port(), Image(), mode);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImage);
}

// The DATA exchange alone, one blocking write and read per 26 bytes.
void PlainClient(benchmark::State& state) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval bounded{2, 0};  // a lost answer ends the run, not the process
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bounded, sizeof bounded);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(Sim().transport->port());
  bool connected = false;
  for (int attempt = 0; attempt < 30 && !connected; ++attempt) {
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  uint8_t request[30] = {kAddress, 28, 95, 1};
  for (auto _ : state) {
    for (uint32_t sent = 0; sent < kImage; sent += 26) {
      uint8_t reply[64];
      if (!connected || send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
        state.SkipWithError("send failed");
        break;
      }
      if (recv(fd, reply, 5, MSG_WAITALL) != 5) {
        state.SkipWithError("no answer");
        break;
      }
    }
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImage);
}

// The plain client first, while the module still runs its application (a
// running loader would greet it).
BENCHMARK(PlainClient)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Transfer, raw, EntityMode::kRaw)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Transfer, uei_bytes, EntityMode::kUEIBytes)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Transfer, uei_bytes_pooled, EntityMode::kUEIBytesPooled)
    ->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double raw = reporter.Seconds("Transfer/raw/iterations:2/real_time");
  const double uei = reporter.Seconds("Transfer/uei_bytes/iterations:2/real_time");
  const double pooled = reporter.Seconds("Transfer/uei_bytes_pooled/iterations:2/real_time");
  const double plain = reporter.Seconds("PlainClient/iterations:2/real_time");
  if (raw > 0 && uei > 0 && pooled > 0 && plain > 0) {
    const double mib = kImage / 1048576.0;
    printf("\nbytes per second: raw %.0f, UEI bytes %.0f, UEI bytes pooled %.0f, plain client %.0f\n",
           kImage / raw, kImage / uei, kImage / pooled, kImage / plain);
    printf("raw / plain client: %.2f (goal: at least 0.5); pooled UEI bytes / raw: %.1f (goal: at least 5)\n",
           plain / raw, raw / pooled);
    printf("(%.0f MiB image; UEI bytes / plain client %.2f, pooled / plain client %.2f)\n", mib, plain / uei,
           plain / pooled);
  }
  benchmark::Shutdown();
  return 0;
}
