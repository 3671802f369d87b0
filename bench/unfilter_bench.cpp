// Micro-benchmarks of the fast decoding path's own work on one 1216-pixel row of 16-bit gray:
// each row filter undone (Paeth, serial, is the slow one), and the inflater on a whole image.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "png_fast.h"

using namespace grendlock;

namespace {

constexpr size_t kRowBytes = 2 * 1216;

void BM_Unfilter(benchmark::State& state) {
  const unsigned filter = static_cast<unsigned>(state.range(0));
  std::mt19937 random(1);
  std::vector<unsigned char> above(kRowBytes), row(kRowBytes), work(kRowBytes);
  for (size_t k = 0; k < kRowBytes; ++k) {
    above[k] = static_cast<unsigned char>(random());
    row[k] = static_cast<unsigned char>(random());
  }
  for (auto _ : state) {
    std::memcpy(work.data(), row.data(), kRowBytes);
    unfilterRow(filter, work.data(), above.data(), kRowBytes);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRowBytes));
}

// 352 rows of smooth depths, filtered with None and compressed at zlib's default level.
void BM_Inflate(benchmark::State& state) {
  const size_t rows = 352, stride = kRowBytes + 1;
  std::string raw(rows * stride, '\0');
  for (size_t v = 0; v < rows; ++v)
    for (size_t k = 0; k < kRowBytes; k += 2) {
      const unsigned s = 2000 + static_cast<unsigned>(v * 3 + k / 40);
      raw[v * stride + 1 + k] = static_cast<char>(s >> 8);
      raw[v * stride + 2 + k] = static_cast<char>(s);
    }
  uLongf size = compressBound(raw.size());
  std::vector<unsigned char> packed(size);
  compress(packed.data(), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  const ByteRange piece{packed.data(), size};
  std::vector<unsigned char> out(raw.size());
  for (auto _ : state)
    if (!inflateExactly(&piece, 1, out.data(), out.size())) state.SkipWithError("inflate failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

}  // namespace

BENCHMARK(BM_Unfilter)->DenseRange(0, 4);
BENCHMARK(BM_Inflate)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
