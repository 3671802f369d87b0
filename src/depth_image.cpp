// Depth maps: loading, copying, hole filling, colour rendering and the error image.
#include "depth_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>

#include "file_descriptor.h"

#include "simd.h"

#include <memory>
#include <vector>

const float LC[10][5] = {
    {0.0f, 0.0625f, 49, 54, 149},   {0.0625f, 0.125f, 69, 117, 180},
    {0.125f, 0.25f, 116, 173, 209}, {0.25f, 0.5f, 171, 217, 233},
    {0.5f, 1.0f, 224, 243, 248},    {1.0f, 2.0f, 254, 224, 144},
    {2.0f, 4.0f, 253, 174, 97},     {4.0f, 8.0f, 244, 109, 67},
    {8.0f, 16.0f, 215, 48, 39},     {16.0f, 1000000000.0f, 165, 0, 38},
};

namespace {

float* allocateDepths(size_t count) {
  if (count == 0) return nullptr;
  if (count > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  auto* p = static_cast<float*>(std::malloc(count * sizeof(float)));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

inline bool isValid(float depth) { return depth >= 0.0f; }

// Most rows of a prediction have no hole at all: finding that out four depths at a time lets
// them pass untouched.
bool hasHole(const float* row, size_t count) {
  size_t k = 0;
#ifdef GRENDLOCK_SSE2
  const __m128 zero = _mm_setzero_ps();
  __m128 valid = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (; k + 4 <= count; k += 4)
    valid = _mm_and_ps(valid, _mm_cmpge_ps(_mm_loadu_ps(row + k), zero));
  if (_mm_movemask_ps(valid) != 0xF) return true;
#endif
  for (; k < count; ++k)
    if (!isValid(row[k])) return true;
  return false;
}

// libpng allocates a chunk's claimed length before it finds that the file ends sooner, so a few
// bytes claiming a gigabyte cost a gigabyte. Walking the chunk headers first (up to the first
// IDAT, or to IEND) ends such a read where the reader would end it, at the end of the file,
// with nothing allocated. Returns the file's size, or 0 when it is no regular file (then no
// bound is known in advance and reading will tell).
uint64_t checkChunkLengths(const std::string& path, bool pastImageData) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return 0;
  struct stat st;
  uint64_t fileSize = 0;
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode))
    fileSize = static_cast<uint64_t>(st.st_size);
  uint64_t at = 8;  // after the signature
  unsigned char header[8];
  while (fileSize != 0 && at + 8 <= fileSize &&
         ::pread(file.get(), header, 8, static_cast<off_t>(at)) == 8) {
    const uint64_t length = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) |
                            (uint64_t{header[2]} << 8) | header[3];
    const std::string type(reinterpret_cast<const char*>(header + 4), 4);
    if (type == "IDAT" && !pastImageData) break;  // a header read stops before its data
    if (length > 0x7fffffffu) break;              // the reader refuses this one itself
    if (at + 12 + length > fileSize)
      throw png::error(type + ": chunk runs past the end of the file");
    if (type == "IEND") break;
    at += 12 + length;
  }
  return fileSize;
}

// Deflate expands its input at most 1032 times, so a header whose pixel data could not come out
// of a file of this size is a lie (a decompression bomb): refuse it before allocating anything.
void checkPlausibleSize(png::io_base& io, const std::string& path, uint64_t fileSize) {
  if (fileSize == 0) return;  // not a regular file: reading will tell
  int channels = 1;
  switch (io.get_color_type()) {
    case png::color_type_gray_alpha:
      channels = 2;
      break;
    case png::color_type_rgb:
      channels = 3;
      break;
    case png::color_type_rgba:
      channels = 4;
      break;
    default:
      break;
  }
  const uint64_t bitsPerRow = static_cast<uint64_t>(io.get_width()) * channels * io.get_bit_depth();
  const uint64_t rawBytes = static_cast<uint64_t>(io.get_height()) * ((bitsPerRow + 7) / 8 + 1);
  if (rawBytes / 1032 > fileSize)
    throw png::error(path + ": header claims more pixels than the file can hold");
}

// Sample 0 to -1.0, others times 1/256 in float. Branch-free, eight at a time where SSE2 is
// there: a sparse ground truth would make a branch per sample unpredictable. Each lane does
// the very float operations of the scalar tail, so the bits are the same.
void toDepths(const uint16_t* samples, float* depths, size_t count) {
  size_t k = 0;
#ifdef GRENDLOCK_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128 step = _mm_set1_ps(0.00390625f);
  const __m128 invalid = _mm_set1_ps(-1.0f);
  for (; k + 8 <= count; k += 8) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + k));
    const __m128i halves[2] = {_mm_unpacklo_epi16(s, zero), _mm_unpackhi_epi16(s, zero)};
    for (int half = 0; half < 2; ++half) {
      const __m128 depth = _mm_mul_ps(_mm_cvtepi32_ps(halves[half]), step);
      const __m128 empty = _mm_castsi128_ps(_mm_cmpeq_epi32(halves[half], zero));
      _mm_storeu_ps(depths + k + 4 * half,
                    _mm_or_ps(_mm_and_ps(empty, invalid), _mm_andnot_ps(empty, depth)));
    }
  }
#endif
  for (; k < count; ++k)
    depths[k] = samples[k] == 0 ? -1.0f : static_cast<float>(samples[k]) * 0.00390625f;
}

struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};

}  // namespace

// Reads as png::image<png::gray_pixel_16> reads, with png++'s own converting transform, but
// streams the rows into the float buffer instead of keeping a 16-bit copy of the whole image.
DepthImage::DepthImage(std::string path) : data(nullptr), width(0), height(0) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream.is_open()) throw png::std_error(path);
  stream.exceptions(std::ios::badbit);
  const uint64_t fileSize = checkChunkLengths(path, true);
  png::reader<std::istream> reader(stream);
  reader.read_info();
  checkPlausibleSize(reader, path, fileSize);
  png::convert_color_space<png::gray_pixel_16>()(reader);
#if __BYTE_ORDER == __LITTLE_ENDIAN
  reader.set_swap();
#endif
  const size_t passes =
      reader.get_interlace_type() != png::interlace_none ? reader.set_interlace_handling() : 1;
  reader.update_info();
  if (reader.get_color_type() != png::color_type_gray || reader.get_bit_depth() != 16)
    throw png::error(path + ": no conversion to 16-bit gray");

  const int32_t w = static_cast<int32_t>(reader.get_width());
  const int32_t h = static_cast<int32_t>(reader.get_height());
  const size_t rowLength = static_cast<size_t>(w);
  std::unique_ptr<float, FreeDeleter> depths(allocateDepths(rowLength * static_cast<size_t>(h)));
  if (passes == 1) {
    std::vector<uint16_t> row(rowLength);
    for (int32_t v = 0; v < h; ++v) {
      reader.read_row(reinterpret_cast<png::byte*>(row.data()));
      toDepths(row.data(), depths.get() + static_cast<size_t>(v) * rowLength, rowLength);
    }
  } else {  // every pass adds to the rows of the earlier ones
    std::vector<uint16_t> samples(rowLength * static_cast<size_t>(h));
    for (size_t pass = 0; pass < passes; ++pass)
      for (int32_t v = 0; v < h; ++v)
        reader.read_row(
            reinterpret_cast<png::byte*>(samples.data() + static_cast<size_t>(v) * rowLength));
    toDepths(samples.data(), depths.get(), samples.size());
  }
  reader.read_end_info();
  data = depths.release();
  width = w;
  height = h;
}

DepthImage::DepthImage(int32_t w, int32_t h, float fill) : data(nullptr), width(0), height(0) {
  if (w < 0 || h < 0) throw std::invalid_argument("negative image size");
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
  data = allocateDepths(count);
  width = w;
  height = h;
  for (size_t i = 0; i < count; ++i) data[i] = fill;
}

DepthImage::DepthImage(const DepthImage& other)
    : data(allocateDepths(other.pixelCount())), width(other.width), height(other.height) {
  if (data != nullptr) std::memcpy(data, other.data, pixelCount() * sizeof(float));
}

DepthImage::~DepthImage() {
  if (data != nullptr) std::free(data);
}

void DepthImage::fillHoles() {
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  // After the row pass a row is either free of holes or made only of holes, so the column
  // pass, which copies each column's first and last valid depth outwards, amounts to copying
  // the first and last rows with depths: done row-wise, it gives the same bits cache-friendly.
  size_t firstFull = h;
  size_t lastFull = 0;
  for (size_t v = 0; v < h; ++v) {
    float* row = data + v * w;
    if (!hasHole(row, w)) {
      if (firstFull == h) firstFull = v;
      lastFull = v;
      continue;
    }
    size_t first = w;
    size_t last = 0;
    size_t run = 0;
    for (size_t u = 0; u < w; ++u) {
      if (!isValid(row[u])) {
        ++run;
        continue;
      }
      if (run > 0 && u - run > 0) {
        const float left = row[u - run - 1];
        const float right = row[u];
        const float f = right < left ? right : left;
        for (size_t k = u - run; k < u; ++k) row[k] = f;
      }
      run = 0;
      if (first == w) first = u;
      last = u;
    }
    if (first == w) continue;  // only holes: left as they are
    for (size_t u = 0; u < first; ++u) row[u] = row[first];
    for (size_t u = last + 1; u < w; ++u) row[u] = row[last];
    if (firstFull == h) firstFull = v;
    lastFull = v;
  }
  if (firstFull == h) return;
  for (size_t v = 0; v < firstFull; ++v)
    std::memcpy(data + v * w, data + firstFull * w, w * sizeof(float));
  for (size_t v = lastFull + 1; v < h; ++v)
    std::memcpy(data + v * w, data + lastFull * w, w * sizeof(float));
}

namespace {

// The colour ramp: eight keys of full or empty channels at edges that are the float running
// sums of the segment widths, each segment with the float reciprocal of its width as slope.
struct Ramp {
  float edge[8];
  float slope[7];
};

constexpr float kSegmentWidth[7] = {0.114f, 0.185f, 0.114f, 0.174f, 0.114f, 0.185f, 0.114f};
constexpr double kKey[8][3] = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1},
                               {0, 1, 0}, {0, 1, 1}, {1, 1, 0}, {1, 1, 1}};

constexpr Ramp makeRamp() {
  Ramp r{};
  r.edge[0] = 0.0f;
  for (int s = 0; s < 7; ++s) {
    r.edge[s + 1] = r.edge[s] + kSegmentWidth[s];
    r.slope[s] = 1.0f / kSegmentWidth[s];
  }
  return r;
}

constexpr Ramp kRamp = makeRamp();

inline png::rgb_pixel rampColor(float x) {
  int s = 0;
  while (s < 7 && !(x < kRamp.edge[s + 1])) ++s;
  if (s == 7) return png::rgb_pixel(255, 255, 255);
  const float w = 1.0f - (x - kRamp.edge[s]) * kRamp.slope[s];
  const double wd = w;
  unsigned char c[3];
  for (int k = 0; k < 3; ++k) {
    const double value = (kKey[s + 1][k] * (1.0 - wd) + kKey[s][k] * wd) * 255.0;
    c[k] = static_cast<unsigned char>(static_cast<int>(value));
  }
  return png::rgb_pixel(c[0], c[1], c[2]);
}

}  // namespace

png::image<png::rgb_pixel> DepthImage::colorImage(float scale) const {
  const size_t count = pixelCount();
  if (scale <= 1.0f) {
    float largest = -1.0f;
    for (size_t i = 0; i < count; ++i)
      if (data[i] > largest) largest = data[i];
    scale = largest < 1.0f ? 1.0f : largest;
  }
  const auto colourOf = [scale](float depth) {
    float x = depth / scale;
    if (x < 0.0f)
      x = 0.0f;
    else if (x > 1.0f)
      x = 1.0f;
    return rampColor(x);
  };
  // A pixel's colour depends on its depth alone, and loaded depths are few distinct multiples
  // of 1/256: each is computed once, on first sight, and looked up after.
  std::vector<png::rgb_pixel> seen(65536);
  std::vector<bool> known(65536, false);
  png::image<png::rgb_pixel> picture(static_cast<size_t>(width), static_cast<size_t>(height));
  auto& pixels = picture.get_pixbuf();
  for (int32_t v = 0; v < height; ++v) {
    auto& row = pixels[static_cast<size_t>(v)];
    const float* in = data + static_cast<size_t>(v) * static_cast<size_t>(width);
    for (int32_t u = 0; u < width; ++u) {
      const float depth = in[u];
      const float scaled = depth * 256.0f;  // exact: a power of two
      uint32_t k = 0;
      if (scaled >= 1.0f && scaled <= 65535.0f &&
          static_cast<float>(static_cast<uint32_t>(scaled)) == scaled)
        k = static_cast<uint32_t>(scaled);
      else if (depth != -1.0f) {
        row[static_cast<size_t>(u)] = colourOf(depth);
        continue;
      }
      if (!known[k]) {  // slot 0 holds the invalid depth -1.0
        seen[k] = colourOf(k == 0 ? -1.0f : depth);
        known[k] = true;
      }
      row[static_cast<size_t>(u)] = seen[k];
    }
  }
  return picture;
}

void DepthImage::writeColor(std::string path, float scale) const {
  png::image<png::rgb_pixel> picture = colorImage(scale);
  writePng(picture, path);
}

png::image<png::rgb_pixel> DepthImage::errorImage(const DepthImage& reference,
                                                  bool logClasses) const {
  if (reference.width != width || reference.height != height)
    throw std::invalid_argument("errorImage: images differ in size");
  png::image<png::rgb_pixel> picture(static_cast<size_t>(width), static_cast<size_t>(height));
  if (width <= 2 || height <= 2) return picture;
  auto& pixels = picture.get_pixbuf();
  const size_t w = static_cast<size_t>(width);
  for (size_t v = 1; v + 1 < static_cast<size_t>(height); ++v) {
    for (size_t u = 1; u + 1 < w; ++u) {
      const float d = reference.data[v * w + u];
      if (!isValid(d)) continue;
      const float p = data[v * w + u];
      const float err = std::fabs(p - d);
      png::rgb_pixel colour(0, 0, 0);
      if (logClasses) {
        const double a = static_cast<double>(err) * 20.0 / std::fabs(static_cast<double>(d));
        const double b = static_cast<double>(err) / 3.0;
        const float e = static_cast<float>(a < b ? a : b);
        for (const auto& row : LC) {
          if (row[0] <= e && e < row[1])
            colour = png::rgb_pixel(static_cast<unsigned char>(row[2]),
                                    static_cast<unsigned char>(row[3]),
                                    static_cast<unsigned char>(row[4]));
        }
      } else if (static_cast<double>(err) > 5.0) {
        colour = png::rgb_pixel(255, 255, 255);
      } else if (!std::isnan(err)) {  // NaN stays black rather than reach an undefined cast
        const double share = static_cast<float>(static_cast<double>(err) / 5.0);
        const auto g = static_cast<unsigned char>(static_cast<int>(share * 255.0));
        colour = png::rgb_pixel(g, g, g);
      }
      for (size_t y = v - 1; y <= v + 1; ++y)
        for (size_t x = u - 1; x <= u + 1; ++x) pixels[y][x] = colour;
    }
  }
  return picture;
}

bool imageFormat(std::string path, png::color_type colorType, size_t bitDepth, int32_t width,
                 int32_t height) {
  std::ifstream stream(path, std::ios::binary);
  if (stream.is_open()) checkChunkLengths(path, false);
  png::reader<std::istream> reader(stream);
  reader.read_info();
  return reader.get_color_type() == colorType &&
         static_cast<size_t>(reader.get_bit_depth()) == bitDepth &&
         static_cast<int64_t>(reader.get_width()) == width &&
         static_cast<int64_t>(reader.get_height()) == height;
}

void writePng(png::image<png::rgb_pixel>& image, const std::string& path) {
  std::ofstream stream(path, std::ios::binary);
  if (!stream.is_open()) throw png::std_error(path);
  try {
    stream.exceptions(std::ios::badbit);
    image.write_stream(stream);
    stream.close();
    if (stream.fail()) throw png::error(path + ": could not write the whole file");
  } catch (...) {
    stream.exceptions(std::ios::goodbit);  // the close below must not throw past the unlink
    if (stream.is_open()) stream.close();
    ::unlink(path.c_str());
    throw;
  }
}
