// Strided arrays read into depth images: each element is copied out through memcpy, so that any
// alignment and either byte order read the same bits, and the guards' counts come from that pass.
#include "array_conversion.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "simd.h"

namespace grendlock {

namespace {

// A float depth as the core takes it: not finite or not above 0 is the hole -1.
inline float floatDepth(float f) { return isPositiveFinite(f) ? f : kHoleDepth; }

// std::nearbyint of x >= 0 in the default rounding mode, without the library call: adding 2^52
// leaves no fraction bits, so the sum is x rounded half to even; from 2^52 on x is whole.
inline double roundHalfEven(double x) {
  constexpr double kWhole = 4503599627370496.0;
  return x < kWhole ? (x + kWhole) - kWhole : x;
}

// The sample a PNG writer stores for a depth, depth x 256 rounded half to even (numpy's rint),
// before it is kept within 1 to 65535; -1 for a depth that isn't finite or above 0.
inline double unclampedSample(double d) {
  if (!(d > 0.0 && d < INFINITY)) return -1.0;
  return roundHalfEven(d * 256.0);
}

// The sample stored: 0 for no depth, else kept within 1 to 65535.
inline uint32_t clampedSample(double s) {
  return s < 0.0 ? 0u : s < 1.0 ? 1u : s > 65535.0 ? 65535u : static_cast<uint32_t>(s);
}

template <typename T, bool kSwap>
inline T readElement(const char* at) {
  using Bits = std::conditional_t<sizeof(T) == 2, uint16_t,
                                  std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
  static_assert(sizeof(Bits) == sizeof(T));
  Bits bits;
  std::memcpy(&bits, at, sizeof bits);
  if constexpr (kSwap) {
    if constexpr (sizeof(T) == 2)
      bits = __builtin_bswap16(bits);
    else if constexpr (sizeof(T) == 4)
      bits = __builtin_bswap32(bits);
    else
      bits = __builtin_bswap64(bits);
  }
  T value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// One row to convert: its elements, its mask, the depths that mark its scored pixels, and where
// its depths go.
struct Row {
  const char* in;
  int64_t stride;
  const unsigned char* mask;
  int64_t maskStride;
  const float* scored;
  size_t count;
  bool quantize;
  float* out;
};

#ifdef GRENDLOCK_SSE2
inline size_t laneSum(__m128i v) {
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return static_cast<size_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}

// Aligned contiguous float32 without rounding, four at a time; returns how many it converted.
size_t convertFloatsFast(const Row& row, ConversionCounts& counts) {
  const float* f = reinterpret_cast<const float*>(row.in);  // aligned: checked by the caller
  const __m128 zero = _mm_setzero_ps(), inf = _mm_set1_ps(INFINITY);
  const __m128 hole = _mm_set1_ps(kHoleDepth);
  // Lane counts of valid and negative depths, as 0 - (-1) per hit; a row's quarter fits 32 bits.
  __m128i valid = _mm_setzero_si128(), negative = _mm_setzero_si128();
  const auto convert4 = [&](size_t at) {
    const __m128 x = _mm_loadu_ps(f + at);
    const __m128 ok = _mm_and_ps(_mm_cmpgt_ps(x, zero), _mm_cmplt_ps(x, inf));
    _mm_storeu_ps(row.out + at, _mm_or_ps(_mm_and_ps(ok, x), _mm_andnot_ps(ok, hole)));
    valid = _mm_sub_epi32(valid, _mm_castps_si128(ok));
    const __m128 below = _mm_and_ps(_mm_cmplt_ps(x, zero), _mm_cmpneq_ps(x, hole));
    negative = _mm_sub_epi32(negative, _mm_castps_si128(below));
  };
  size_t u = 0;
  for (; u + 16 <= row.count; u += 16) {  // four independent steps keep the loads in flight
    convert4(u);
    convert4(u + 4);
    convert4(u + 8);
    convert4(u + 12);
  }
  for (; u + 4 <= row.count; u += 4) convert4(u);
  counts.holes += u - laneSum(valid);
  counts.negative += laneSum(negative);
  return u;
}

// The same for aligned contiguous float64, each pair of doubles rounded to float as a cast
// rounds it; the negative count compares the doubles, as the scalar steps do.
size_t convertDoublesFast(const Row& row, ConversionCounts& counts) {
  const double* d = reinterpret_cast<const double*>(row.in);  // aligned: checked by the caller
  const __m128 zero = _mm_setzero_ps(), inf = _mm_set1_ps(INFINITY);
  const __m128 hole = _mm_set1_ps(kHoleDepth);
  const __m128d zeroD = _mm_setzero_pd(), holeD = _mm_set1_pd(-1.0);
  __m128i valid = _mm_setzero_si128(), negative = _mm_setzero_si128();
  const auto below = [&](__m128d x) {
    return _mm_castpd_si128(_mm_and_pd(_mm_cmplt_pd(x, zeroD), _mm_cmpneq_pd(x, holeD)));
  };
  size_t u = 0;
  for (; u + 4 <= row.count; u += 4) {
    const __m128d lo = _mm_loadu_pd(d + u), hi = _mm_loadu_pd(d + u + 2);
    const __m128 x = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    const __m128 ok = _mm_and_ps(_mm_cmpgt_ps(x, zero), _mm_cmplt_ps(x, inf));
    _mm_storeu_ps(row.out + u, _mm_or_ps(_mm_and_ps(ok, x), _mm_andnot_ps(ok, hole)));
    valid = _mm_sub_epi32(valid, _mm_castps_si128(ok));
    negative = _mm_sub_epi64(_mm_sub_epi64(negative, below(lo)), below(hi));
  }
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), negative);
  counts.holes += u - laneSum(valid);
  counts.negative += static_cast<size_t>(lanes[0] + lanes[1]);
  return u;
}

// Aligned contiguous float32 rounded to the 16-bit grid, four at a time, in the very double
// operations of the scalar steps: x * 256, the half-to-even rounding, the clamp; returns how many
// it converted.
size_t convertFloatsQuantizedFast(const Row& row, ConversionCounts& counts) {
  const float* f = reinterpret_cast<const float*>(row.in);  // aligned: checked by the caller
  const __m128 zero = _mm_setzero_ps(), inf = _mm_set1_ps(INFINITY);
  const __m128 hole = _mm_set1_ps(kHoleDepth), step = _mm_set1_ps(kSampleStep);
  const __m128 everywhere = _mm_castsi128_ps(_mm_set1_epi32(-1));
  const __m128d scale = _mm_set1_pd(256.0), whole = _mm_set1_pd(4503599627370496.0);
  const __m128d one = _mm_set1_pd(1.0), top = _mm_set1_pd(65535.0);
  __m128i valid = _mm_setzero_si128(), negative = _mm_setzero_si128();
  __m128i quantized = _mm_setzero_si128(), above = _mm_setzero_si128();
  // Two depths' samples, clamped, and whether each lay above the grid.
  const auto samples = [&](__m128 two, __m128d& clamped, __m128d& high) {
    const __m128d x = _mm_mul_pd(_mm_cvtps_pd(two), scale);
    const __m128d small = _mm_cmplt_pd(x, whole);
    const __m128d r = _mm_sub_pd(_mm_add_pd(x, whole), whole);
    const __m128d s = _mm_or_pd(_mm_and_pd(small, r), _mm_andnot_pd(small, x));
    high = _mm_cmpgt_pd(s, top);
    clamped = _mm_max_pd(_mm_min_pd(s, top), one);
  };
  size_t u = 0;
  for (; u + 4 <= row.count; u += 4) {
    const __m128 x = _mm_loadu_ps(f + u);
    __m128d lo, hi, highLo, highHi;
    samples(x, lo, highLo);
    samples(_mm_movehl_ps(x, x), hi, highHi);
    const __m128 depth = _mm_mul_ps(_mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)), step);
    const __m128 ok = _mm_and_ps(_mm_cmpgt_ps(x, zero), _mm_cmplt_ps(x, inf));
    _mm_storeu_ps(row.out + u, _mm_or_ps(_mm_and_ps(ok, depth), _mm_andnot_ps(ok, hole)));
    const __m128 scored =
        row.scored == nullptr ? everywhere : _mm_cmpge_ps(_mm_loadu_ps(row.scored + u), zero);
    const __m128 counted = _mm_and_ps(ok, scored);
    const __m128 high =
        _mm_shuffle_ps(_mm_castpd_ps(highLo), _mm_castpd_ps(highHi), _MM_SHUFFLE(2, 0, 2, 0));
    valid = _mm_sub_epi32(valid, _mm_castps_si128(ok));
    quantized = _mm_sub_epi32(quantized, _mm_castps_si128(counted));
    above = _mm_sub_epi32(above, _mm_castps_si128(_mm_and_ps(counted, high)));
    const __m128 below = _mm_and_ps(_mm_cmplt_ps(x, zero), _mm_cmpneq_ps(x, hole));
    negative = _mm_sub_epi32(negative, _mm_castps_si128(below));
  }
  counts.holes += u - laneSum(valid);
  counts.negative += laneSum(negative);
  counts.quantizedDepths += laneSum(quantized);
  counts.aboveGrid += laneSum(above);
  return u;
}
#endif

template <typename T, bool kSwap, bool kMask, bool kQuantize>
void convertRowAs(const Row& row, ConversionCounts& counts) {
  size_t u = 0;
#ifdef GRENDLOCK_SSE2
  if constexpr (std::is_same_v<T, float> && !kSwap && !kMask && !kQuantize) {
    if (row.stride == static_cast<int64_t>(sizeof(float)) &&
        reinterpret_cast<uintptr_t>(row.in) % alignof(float) == 0)
      u = convertFloatsFast(row, counts);
  }
  if constexpr (std::is_same_v<T, float> && !kSwap && !kMask && kQuantize) {
    if (row.stride == static_cast<int64_t>(sizeof(float)) &&
        reinterpret_cast<uintptr_t>(row.in) % alignof(float) == 0)
      u = convertFloatsQuantizedFast(row, counts);
  }
  if constexpr (std::is_same_v<T, double> && !kSwap && !kMask && !kQuantize) {
    if (row.stride == static_cast<int64_t>(sizeof(double)) &&
        reinterpret_cast<uintptr_t>(row.in) % alignof(double) == 0)
      u = convertDoublesFast(row, counts);
  }
#endif
  // The counts are sums of comparisons, never branches: holes lie at random in most maps.
  size_t holes = 0, masked = 0, negative = 0, quantized = 0, above = 0;
  for (; u < row.count; ++u) {
    bool hidden = false;  // masked
    if constexpr (kMask) hidden = row.mask[static_cast<int64_t>(u) * row.maskStride] != 0;
    const T x = readElement<T, kSwap>(row.in + static_cast<int64_t>(u) * row.stride);
    float depth;
    bool below = false;
    if constexpr (std::is_same_v<T, uint16_t>) {
      depth = sampleDepth(x);
    } else {
      below = (x < T(0)) & (x != T(-1));
      if constexpr (kQuantize) {
        const double s = unclampedSample(static_cast<double>(x));
        depth = sampleDepth(clampedSample(s));
        const bool scored = row.scored == nullptr || isValidDepth(row.scored[u]);
        const bool counted = (s >= 0.0) & scored & !hidden;
        quantized += counted;
        above += counted & (s > 65535.0);
      } else {
        depth = floatDepth(static_cast<float>(x));
      }
    }
    if (hidden) depth = kHoleDepth;
    masked += hidden;
    negative += below & !hidden;
    holes += depth < 0.0f;
    row.out[u] = depth;
  }
  counts.holes += holes;
  counts.masked += masked;
  counts.negative += negative;
  counts.quantizedDepths += quantized;
  counts.aboveGrid += above;
}

// Each loop keeps to one kind of row, so that none tests per pixel what holds for the array.
template <typename T, bool kSwap, bool kMask>
void convertRow(const Row& row, ConversionCounts& counts) {
  if (row.quantize)
    convertRowAs<T, kSwap, kMask, !std::is_same_v<T, uint16_t>>(row, counts);
  else
    convertRowAs<T, kSwap, kMask, false>(row, counts);
}

using RowConverter = void (*)(const Row&, ConversionCounts&);

template <typename T>
RowConverter converterOf(const StridedArray& array) {
  if (array.byteSwapped)
    return array.mask != nullptr ? &convertRow<T, true, true> : &convertRow<T, true, false>;
  return array.mask != nullptr ? &convertRow<T, false, true> : &convertRow<T, false, false>;
}

RowConverter converterOf(const StridedArray& array) {
  switch (array.type) {
    case ElementType::UInt16:
      return converterOf<uint16_t>(array);
    case ElementType::Float32:
      return converterOf<float>(array);
    case ElementType::Float64:
      break;
  }
  return converterOf<double>(array);
}

// Converts the array's rows, one call a row, each into the place `rowOut` gives.
class Converter {
 public:
  Converter(const StridedArray& array, bool quantize, ConversionCounts& counts,
            const DepthImage* scored)
      : array_(array), quantize_(quantize), counts_(counts), scored_(scored) {
    if (!fitsDepthImage(array.rows, array.columns))
      throw std::invalid_argument("an array of " + std::to_string(array.rows) + " x " +
                                  std::to_string(array.columns) +
                                  " pixels is larger than a depth image can be");
    if (scored != nullptr && (scored->height() != array.rows || scored->width() != array.columns))
      throw std::invalid_argument("the scored pixels' image is not of the array's size");
    convert_ = converterOf(array);
    counts_ = ConversionCounts();
    counts_.pixels = static_cast<size_t>(array.rows) * static_cast<size_t>(array.columns);
  }

  int32_t width() const { return static_cast<int32_t>(array_.columns); }
  int32_t height() const { return static_cast<int32_t>(array_.rows); }

  void row(size_t v, float* out) const {
    const auto at = static_cast<int64_t>(v);
    const auto width = static_cast<size_t>(array_.columns);
    Row row;
    row.in = static_cast<const char*>(array_.data) + at * array_.rowStride;
    row.stride = array_.columnStride;
    row.mask = array_.mask != nullptr ? array_.mask + at * array_.maskRowStride : nullptr;
    row.maskStride = array_.maskColumnStride;
    row.scored = scored_ != nullptr ? scored_->data() + v * width : nullptr;
    row.count = width;
    row.quantize = quantize_;
    row.out = out;
    convert_(row, counts_);
  }

 private:
  const StridedArray& array_;
  const bool quantize_;
  ConversionCounts& counts_;
  const DepthImage* scored_;
  RowConverter convert_;
};

}  // namespace

bool fitsDepthImage(int64_t rows, int64_t columns) {
  if (rows < 0 || columns < 0 || rows > INT32_MAX || columns > INT32_MAX) return false;
  // Always true where size_t has 64 bits; not so on 32-bit machines.
  return columns == 0 ||
         static_cast<uint64_t>(rows) <= SIZE_MAX / sizeof(float) / static_cast<uint64_t>(columns);
}

DepthImage convertArray(const StridedArray& array, bool quantize, ConversionCounts& counts,
                        const DepthImage* scored) {
  const Converter converter(array, quantize, counts, scored);
  DepthImage image = DepthImage::uninitialized(converter.width(), converter.height());
  if (image.data() == nullptr) return image;
  const auto width = static_cast<size_t>(image.width());
  for (size_t v = 0; v < static_cast<size_t>(image.height()); ++v)
    converter.row(v, image.data() + v * width);
  return image;
}

DepthImage convertArrayFilled(const StridedArray& array, bool quantize, ConversionCounts& counts,
                              const DepthImage* scored) {
  const Converter converter(array, quantize, counts, scored);
  return DepthImage::filledFrom(converter.width(), converter.height(),
                                [&](size_t v, float* row) { converter.row(v, row); });
}

bool readableInPlace(const StridedArray& array) {
  constexpr auto kFloat = static_cast<int64_t>(sizeof(float));
  return array.type == ElementType::Float32 && !array.byteSwapped && array.mask == nullptr &&
         fitsDepthImage(array.rows, array.columns) &&
         reinterpret_cast<uintptr_t>(array.data) % alignof(float) == 0 &&
         (array.columns <= 1 || array.columnStride == kFloat) &&
         (array.rows <= 1 || array.columns == 0 || array.rowStride == array.columns * kFloat);
}

bool hasHole(const StridedArray& array) {
  ConversionCounts counts;
  const Converter converter(array, false, counts, nullptr);
  std::vector<float> row(static_cast<size_t>(array.columns));
  for (size_t v = 0; v < static_cast<size_t>(array.rows); ++v) {
    converter.row(v, row.data());
    if (counts.holes > 0) return true;
  }
  return false;
}

}  // namespace grendlock
