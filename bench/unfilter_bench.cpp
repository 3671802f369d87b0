// Micro-benchmarks of the fast decoding path's own work: each row filter undone on one 1216-pixel
// row of 16-bit gray (Paeth, serial, is the slow one), the inflater on a whole 1216 x 352 image,
// libdeflate's checksums against zlib's, and what a file that the path hands to libpng costs it
// before libpng starts.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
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

std::string chunk(const std::string& type, const std::string& body) {
  std::string c;
  for (int shift = 24; shift >= 0; shift -= 8)
    c += static_cast<char>((body.size() >> shift) & 0xff);
  c += type + body;
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(body.size() + 4));
  for (int shift = 24; shift >= 0; shift -= 8) c += static_cast<char>((crc >> shift) & 0xff);
  return c;
}

// What a file that goes to libpng costs the fast path first: a 1216 x 352 file with a tEXt chunk
// just before IEND, its image data in one IDAT or in IDATs of range(0) bytes, walked in full.
void BM_HandOver(benchmark::State& state) {
  const size_t rows = 352, stride = kRowBytes + 1;
  std::mt19937 random(2);
  std::string raw(rows * stride, '\0');
  for (size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<char>(random() % 7);
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
           raw.size());
  packed.resize(size);
  const std::string ihdr("\0\0\x04\xc0\0\0\x01\x60\x10\0\0\0\0", 13);
  std::string file = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr);
  const size_t piece = state.range(0) > 0 ? static_cast<size_t>(state.range(0)) : packed.size();
  for (size_t at = 0; at < packed.size(); at += piece)
    file += chunk("IDAT", packed.substr(at, piece));
  file += chunk("tEXt", std::string("Comment\0another tool", 21)) + chunk("IEND", "");
  for (auto _ : state) {
    PlainGray plain;
    if (plain.decode(file)) state.SkipWithError("the fast path took a file with a tEXt chunk");
  }
}

// The two checksums over a prediction file's worth of bytes (335 kB): libdeflate's (which the tool
// uses) against zlib's, range(0) 1 for libdeflate's. CRC-32 covers the chunks, Adler-32 the
// inflated rows.
std::vector<unsigned char> checksumBytes() {
  std::vector<unsigned char> bytes(335000);
  std::mt19937 random(3);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

void BM_Crc32(benchmark::State& state) {
  const std::vector<unsigned char> bytes = checksumBytes();
  for (auto _ : state)
    benchmark::DoNotOptimize(state.range(0)
                                 ? libdeflate_crc32(0, bytes.data(), bytes.size())
                                 : crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Adler32(benchmark::State& state) {
  const std::vector<unsigned char> bytes = checksumBytes();
  for (auto _ : state)
    benchmark::DoNotOptimize(state.range(0)
                                 ? libdeflate_adler32(1, bytes.data(), bytes.size())
                                 : adler32(1, bytes.data(), static_cast<uInt>(bytes.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_Crc32)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Adler32)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandOver)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unfilter)->DenseRange(0, 4);
BENCHMARK(BM_Inflate)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
