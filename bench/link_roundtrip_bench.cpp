// Request/reply round trips (26 data bytes out, 3 back: the pattern of a
// firmware transfer) through the link engine over TCP on loopback, against
// the same exchange by a plain blocking-socket client; then the CPU time a
// link uses while idle. Goals: the engine at least 0.8 of the plain rate
// (medians of five runs each), and under 1% of one core while idle.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "EchoPeer.h"
#include "RatioReporter.h"
#include "aLink.h"
#include "aTime.h"

namespace {

constexpr uint8_t kAddress = 6;

EchoPeer& Peer() {
  static EchoPeer peer;
  return peer;
}

bool is_reply(const aPacket* packet, void*) { return packet->dataSize == 3; }

void BM_EngineRoundTrip(benchmark::State& state) {
  aLinkRef link = aLink_CreateTCPIP(1, htonl(INADDR_LOOPBACK), Peer().port());
  if (!link) {
    state.SkipWithError("no link");
    return;
  }
  uint8_t data[26] = {0x5F, 0x02};
  aPacket* request = aPacket_CreateWithData(kAddress, sizeof data, data);
  for (auto _ : state) {
    aLink_PutPacket(link, request);
    aPacket* reply = aLink_AwaitFirst(link, is_reply, nullptr, 1000);
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
    aPacket_Destroy(&reply);
  }
  aPacket_Destroy(&request);
  aLink_Destroy(&link);
}

void BM_PlainSocketRoundTrip(benchmark::State& state) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(Peer().port());
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("no connection");
    close(fd);
    return;
  }
  uint8_t request[28] = {kAddress, 26, 0x5F, 0x02};
  for (auto _ : state) {
    uint8_t reply[5];
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request ||
        recv(fd, reply, sizeof reply, MSG_WAITALL) != sizeof reply) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  close(fd);
}

BENCHMARK(BM_EngineRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_PlainSocketRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(5);

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU share of one core used while a started link waits for 5 seconds.
double IdleCpuShare() {
  aLinkRef link = aLink_CreateTCPIP(2, htonl(INADDR_LOOPBACK), Peer().port());
  if (!link) return -1;
  const double before = ProcessCpuSeconds();
  aTime_MSSleep(5000);
  const double used = ProcessCpuSeconds() - before;
  aLink_Destroy(&link);
  return used / 5.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double engine = reporter.Seconds("BM_EngineRoundTrip/min_time:1.000/repeats:5_median");
  const double plain = reporter.Seconds("BM_PlainSocketRoundTrip/min_time:1.000/repeats:5_median");
  if (engine > 0 && plain > 0)
    printf("\nround trips per second: engine %.0f, plain socket %.0f, ratio %.2f (goal: at least 0.8)\n",
           1 / engine, 1 / plain, plain / engine);
  printf("idle link CPU: %.3f%% of one core over 5 s (goal: under 1%%)\n", 100 * IdleCpuShare());
  benchmark::Shutdown();
  return 0;
}
