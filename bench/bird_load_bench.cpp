// Loading a 16 MiB BIRD image against zlib alone on the same stream.
// Goal: BirdFile::Load within 1.25 times the bare decompression.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "RatioReporter.h"

namespace {

// 16 << 20 is 16 MiB of image; the first 3 MiB are code-like.
constexpr size_t kImageSize = 16u << 20;
constexpr size_t kCodeSize = 3u << 20;

// Code-like bytes (repetitive but not trivially so), then erased flash.
std::vector<uint8_t> RealisticImage() {
  // Everything past `kCodeSize` stays 0xFF.
  std::vector<uint8_t> image(kImageSize, 0xFF);
  uint32_t state = 12345;
  for (size_t i = 0; i < kCodeSize; ++i) {
    // A linear congruential step. Bits 16 to 20 give opcodes 0 to 31, and every fourth byte is
    // 0xE5.
    state = state * 1103515245 + 12345;
    const uint8_t opcode = static_cast<uint8_t>((state >> 16) & 0x1F);
    image[i] = (i % 4 == 3) ? 0xE5 : opcode;
  }
  return image;
}

struct Fixture {
  std::string path;
  std::vector<uint8_t> file;
  size_t content_size = 0;
};

const Fixture& GetFixture() {
  // Built once, on first use, and shared by both benchmarks and `main`.
  static const Fixture fixture = [] {
    Fixture f;
    BirdWriter writer;
    writer.AddLoader(0x20000000, std::vector<uint8_t>(8192, 0x5A))
        .AddFirmware(0, RealisticImage())
        .AddInfo("1000", "2.12.4", 0x40F5849A, "HS-HUB4");
    f.file = writer.File();
    // `content_size` is the uncompressed size. It sizes the zlib output buffer and the
    // bytes-processed count.
    f.content_size = writer.Content().size();
    f.path = (std::filesystem::temp_directory_path() / "helmspire-bench.bird").string();
    writer.WriteFile(f.path);
    return f;
  }();
  return fixture;
}

void BM_BirdFileLoad(benchmark::State& state) {
  const Fixture& fixture = GetFixture();
  for (auto _ : state) {
    BirdFile bird(fixture.path);
    benchmark::DoNotOptimize(bird.ContentSize());
  }
  // Both benchmarks count uncompressed bytes, so their throughputs compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.content_size));
}

void BM_ZlibUncompressOnly(benchmark::State& state) {
  const Fixture& fixture = GetFixture();
  std::vector<uint8_t> out(fixture.content_size);
  for (auto _ : state) {
    uLongf size = out.size();
    // The stream passed to zlib starts 6 bytes into the file; `size` is reset each iteration
    // because `uncompress` overwrites it.
    if (uncompress(out.data(), &size, fixture.file.data() + 6, fixture.file.size() - 6) != Z_OK)
      state.SkipWithError("uncompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.content_size));
}

BENCHMARK(BM_BirdFileLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUncompressOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // `Seconds` returns 0 for a benchmark that was filtered out, so the ratio prints only when both
  // ran.
  const double load = reporter.Seconds("BM_BirdFileLoad");
  const double zlib_only = reporter.Seconds("BM_ZlibUncompressOnly");
  if (load > 0 && zlib_only > 0)
    printf("\nBIRD load / zlib alone: %.3f (goal: at most 1.25); image %zu MiB, file %zu KiB\n",
           load / zlib_only, kImageSize >> 20, GetFixture().file.size() >> 10);
  // `GetFixture` builds the file here if neither benchmark ran, and then it is removed.
  std::filesystem::remove(GetFixture().path);
  benchmark::Shutdown();
  return 0;
}
