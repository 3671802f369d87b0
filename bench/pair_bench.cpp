// Micro-benchmarks of one pair's stages on a realistic 1216 x 352 pair, set against decoding.
// The pair is generated into a scratch folder under TMPDIR that goes when the program exits.
#include <benchmark/benchmark.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <png++/png.hpp>  // png++'s own reader, the loader's yardstick
#include <stdexcept>
#include <string>
#include <vector>

#include "depth_image.h"
#include "file_system.h"
#include "metrics.h"
#include "png_chunk.h"
#include "png_input.h"
#include "png_output.h"
#include "reference_model.h"
#include "rendering.h"
#include "temp_dir.h"

using namespace grendlock;

extern char** environ;

namespace {

// A static of its own, made before the pair, so that exit() removes it also when the pair fails.
const fixtures::TempDir& scratch() {
  static const fixtures::TempDir dir;
  return dir;
}

// One generated pair, made once per process with the project's generator.
struct Pair {
  std::string dir, gt, prediction;
  Pair() : dir(scratch().path()) {
    const std::string gtDir = dir + "/gt", predDir = dir + "/pred";
    const char* argv[] = {
        GRENDLOCK_MAKE_EXAMPLES, gtDir.c_str(), predDir.c_str(), "1", "1216", "352", "3", nullptr};
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "pair_bench: the generator %s failed\n", argv[0]);
      std::exit(1);  // not a throw: an uncaught one would skip the scratch folder's removal
    }
    gt = gtDir + "/000000.png";
    prediction = predDir + "/000000.png";
  }
};

const Pair& pair() {
  static const Pair p;
  return p;
}

DepthImage load(const std::string& path) { return loadDepth(InputFile(path)); }

// A product's write: the picture encoded, then the file replaced as a whole in its directory.
void writePicture(const Picture& picture, const std::string& dir, const std::string& name) {
  if (!replaceFile(Directory(dir), name, encodePng(picture), false))
    throw std::runtime_error("write " + dir + "/" + name);
}

void BM_DecodeBoth(benchmark::State& state) {
  for (auto _ : state) {
    DepthImage gt = load(pair().gt);
    DepthImage prediction = load(pair().prediction);
    benchmark::DoNotOptimize(gt.data());
    benchmark::DoNotOptimize(prediction.data());
  }
}

// The codec's share of decoding: libpng straight to 16-bit gray, nothing else.
void decodeWithLibpng(const std::string& path, std::vector<uint16_t>& samples) {
  FILE* file = std::fopen(path.c_str(), "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_init_io(png, file);
  png_read_info(png, info);
  png_set_swap(png);
  png_read_update_info(png, info);
  const size_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  samples.resize(w * h);
  for (size_t v = 0; v < h; ++v)
    png_read_row(png, reinterpret_cast<png_bytep>(&samples[v * w]), nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
}

void BM_DecodeBothLibpngOnly(benchmark::State& state) {
  std::vector<uint16_t> samples;
  for (auto _ : state) {
    decodeWithLibpng(pair().gt, samples);
    decodeWithLibpng(pair().prediction, samples);
    benchmark::DoNotOptimize(samples.data());
  }
}

uint32_t bigEndian(const std::string& bytes, size_t at) {
  return uint32_t{static_cast<uint8_t>(bytes[at])} << 24 |
         uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8 | static_cast<uint8_t>(bytes[at + 3]);
}

// The prediction with its compressed stream cut into IDAT chunks of `size` bytes (0: as it is),
// as some writers cut it: the loader walks every chunk, which must not cost more than png++'s
// own read of the file.
const std::string& rechunked(size_t size) {
  static std::map<size_t, std::string> made;
  auto& path = made[size];
  if (!path.empty()) return path;
  path = pair().dir + "/idat_" + std::to_string(size) + ".png";
  std::ifstream in(pair().prediction, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string stream, out = file.substr(0, 8);
  for (size_t at = 8; at + 12 <= file.size();) {
    const size_t length = bigEndian(file, at);
    const std::string type = file.substr(at + 4, 4), body = file.substr(at + 8, length);
    at += 12 + length;
    if (type == "IDAT") {
      stream += body;
      continue;
    }
    if (type == "IEND")
      for (size_t k = 0; k < stream.size(); k += size == 0 ? stream.size() : size)
        out += fixtures::pngChunk("IDAT", stream.substr(k, size == 0 ? stream.size() : size));
    out += fixtures::pngChunk(type, body);
  }
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

void BM_LoadChunked(benchmark::State& state) {
  const std::string& path = rechunked(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    DepthImage prediction = load(path);
    benchmark::DoNotOptimize(prediction.data());
  }
}

void BM_LoadChunkedPngpp(benchmark::State& state) {
  const std::string& path = rechunked(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    png::image<png::gray_pixel_16> image(path);
    benchmark::DoNotOptimize(image.get_pixel(0, 0));
  }
}

void BM_CopyGroundTruthFile(benchmark::State& state) {
  const std::string path = pair().dir + "/copy.png";
  for (auto _ : state) {
    std::ifstream in(pair().gt, std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
}

void BM_WriteErrorPng(benchmark::State& state) {
  const DepthImage gt = load(pair().gt);
  const DepthImage prediction = load(pair().prediction);
  const Picture picture = errorPicture(prediction, gt, true);
  for (auto _ : state) writePicture(picture, pair().dir, "error.png");
}

void BM_Probe(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        imageFormat(InputFile(pair().prediction), PngColour::Gray, 16, 1216, 352));
}

void BM_CopyAndFillHoles(benchmark::State& state) {
  const DepthImage prediction = load(pair().prediction);
  for (auto _ : state) {
    DepthImage interpolated = prediction.copy();
    interpolated.fillHoles();
    benchmark::DoNotOptimize(interpolated.data());
  }
}

void BM_DepthError(benchmark::State& state) {
  const DepthImage gt = load(pair().gt);
  DepthImage interpolated = load(pair().prediction);
  interpolated.fillHoles();
  for (auto _ : state) {
    ErrorVector errors;
    benchmark::DoNotOptimize(computeMetrics(gt, interpolated, errors));
    benchmark::DoNotOptimize(errors.data());
  }
}

// The same metrics computed throughout, without the lookup tables: what the tables save.
void BM_DepthErrorComputed(benchmark::State& state) {
  const DepthImage gt = load(pair().gt);
  DepthImage interpolated = load(pair().prediction);
  interpolated.fillHoles();
  const std::vector<float> g(gt.data(), gt.data() + gt.pixelCount());
  const std::vector<float> p(interpolated.data(), interpolated.data() + interpolated.pixelCount());
  for (auto _ : state) benchmark::DoNotOptimize(model::depthError(g, p, gt.width(), gt.height()));
}

void BM_ColorImage(benchmark::State& state) {
  const DepthImage prediction = load(pair().prediction);
  for (auto _ : state) benchmark::DoNotOptimize(colorPicture(prediction, 80.0f));
}

void BM_ErrorImage(benchmark::State& state) {
  const DepthImage gt = load(pair().gt);
  const DepthImage prediction = load(pair().prediction);
  for (auto _ : state) benchmark::DoNotOptimize(errorPicture(prediction, gt, true));
}

void BM_WriteColorPng(benchmark::State& state) {
  const DepthImage prediction = load(pair().prediction);
  const Picture picture = colorPicture(prediction, 80.0f);
  for (auto _ : state) writePicture(picture, pair().dir, "colour.png");
}

// The report's encodings of the filled prediction's picture: libpng at zlib's fastest level with
// the "sub" filter (0), and libdeflate's fastest level (1); the bytes each makes as a counter.
void BM_EncodeReportPicture(benchmark::State& state) {
  DepthImage prediction = load(pair().prediction);
  prediction.fillHoles();
  const Picture picture = colorPicture(prediction, 80.0f);
  const PngEncoding encoding = state.range(0) == 0 ? PngEncoding{1, true, false} : kQuickPng;
  size_t bytes = 0;
  for (auto _ : state) bytes = encodePng(picture, encoding).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_DecodeBoth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBothLibpngOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadChunked)->Arg(0)->Arg(64)->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadChunkedPngpp)->Arg(0)->Arg(64)->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyGroundTruthFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteErrorPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Probe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyAndFillHoles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DepthError)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DepthErrorComputed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColorImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ErrorImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteColorPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeReportPicture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
