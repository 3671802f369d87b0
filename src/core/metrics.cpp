// The nine metrics of a pair (and, when asked, the extra accuracies), in one column-major pass,
// and the statistics over the error table.
#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "error_profile.h"
#include "extra_metrics.h"
#include "simd.h"

namespace grendlock {

const char* const kMetricNames[kMetricCount] = {"mae",
                                                "rmse",
                                                "inverse mae",
                                                "inverse rmse",
                                                "log mae",
                                                "log rmse",
                                                "scale invariant log",
                                                "abs relative",
                                                "squared relative"};

namespace {

// Hides an absolute value from the optimiser, which would otherwise fold |x| * |x| into x * x
// and so give a NaN the sign of x: a hole in the prediction would print "-nan" for "nan".
inline float hideFromFolding(float x) {
#if defined(__GNUC__) && defined(__SSE__) && (defined(__x86_64__) || defined(__i386__))
  __asm__("" : "+x"(x));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__("" : "+w"(x));
#else
  volatile float v = x;
  x = v;
#endif
  return x;
}

// sum + term, where a NaN term meeting a NaN sum leaves the term's NaN, as the sums have always
// done: which of two NaNs x86 keeps (the first operand's) must not depend on the compiler's
// choice of registers, since "nan" and "-nan" print differently.
[[maybe_unused]] inline float addTerm(float sum, float term) {  // the scalar sums' step
#if defined(__GNUC__) && defined(__SSE__) && (defined(__x86_64__) || defined(__i386__))
  __asm__("addss %1, %0" : "+x"(term) : "x"(sum));
  return term;
#else
  return term + sum;
#endif
}

#ifdef GRENDLOCK_SSE2
// addTerm in four lanes at once, four sums each with its own term.
inline __m128 addTerms(__m128 sum, __m128 term) {
#ifdef __GNUC__
  __asm__("addps %1, %0" : "+x"(term) : "x"(sum));
  return term;
#else
  return _mm_add_ps(term, sum);
#endif
}
#endif

// Logarithm and reciprocal of every depth a 16-bit sample can hold, computed once with the very
// functions the metrics use, so that a lookup gives the same bits as the computation.
struct DepthTerms {
  double log;
  double inverse;
};

inline DepthTerms computeTerms(float depth) {
  const double d = static_cast<double>(depth);
  return {std::log(d), 1.0 / d};
}

const std::vector<DepthTerms>& depthTable() {
  static const std::vector<DepthTerms> table = [] {
    std::vector<DepthTerms> t(65536);
    t[0] = computeTerms(hideFromFolding(-1.0f));  // a hole the filling left open
    for (uint32_t s = 1; s < t.size(); ++s) t[s] = computeTerms(sampleDepth(s));
    return t;
  }();
  return table;
}

// Table entry for a depth on the 16-bit sample grid or the invalid depth; any other depth is
// computed.
inline DepthTerms termsOf(const DepthTerms* table, float depth) {
  const uint32_t sample = gridSample(depth);
  if (sample != 0) return table[sample];
  return depth == -1.0f ? table[0] : computeTerms(depth);
}

// One valid pixel's depths, in the column order the sums take them.
struct PixelPair {
  float groundTruth;
  float prediction;
};

// The valid pixels are sorted in strips of columns narrow enough that a strip's stream, with
// room for every row of each of its columns, stays in a core's cache until it is summed: at most
// this many columns, or pixels in a strip.
constexpr size_t kStripColumns = 64;
constexpr size_t kStripPixels = size_t{1} << 17;
constexpr size_t kPrefetchRows = 8;

#ifdef GRENDLOCK_SSE2
// The lanes of four ground-truth depths that are scored: isPositiveFinite's or isValidDepth's.
template <bool kPositiveFinite>
__m128 scoredLanes(__m128 depth) {
  const __m128 zero = _mm_setzero_ps();
  return kPositiveFinite
             ? _mm_and_ps(_mm_cmpgt_ps(depth, zero), _mm_cmplt_ps(depth, _mm_set1_ps(INFINITY)))
             : _mm_cmpge_ps(depth, zero);
}
#endif

// The valid pixels of columns [x0, x1), row by row, each to stream[place[x - x0]++]: within a
// column they keep their row order. stream[trash] takes the stores of the invalid ones.
// kPositiveFinite: valid are the depths above 0 and finite, else isValidDepth's.
template <bool kPositiveFinite>
void scatterValid(const float* groundTruth, const float* prediction, size_t w, size_t h, size_t x0,
                  size_t x1, uint32_t* place, PixelPair* stream, uint32_t trash) {
  for (size_t y = 0; y < h; ++y) {
    const float* g = groundTruth + y * w;
    const float* p = prediction + y * w;
    size_t x = x0;
#ifdef GRENDLOCK_SSE2
    if (y + kPrefetchRows < h)  // rows a strip apart defeat the hardware's prefetching
      for (size_t u = x0; u < x1; u += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(g + kPrefetchRows * w + u), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchRows * w + u), _MM_HINT_T0);
      }
    // Without branches on the valid lanes, which a sparse ground truth makes unpredictable:
    // every lane stores, an invalid one to the trash slot. Sixteen invalid pixels in a row, as
    // where a scan has no returns, are skipped at once.
    const __m128i trashes = _mm_set1_epi32(static_cast<int32_t>(trash));
    for (; x + 16 <= x1; x += 16) {
      __m128 valid[4];
      for (int i = 0; i < 4; ++i)
        valid[i] = scoredLanes<kPositiveFinite>(_mm_loadu_ps(g + x + 4 * i));
      if (_mm_movemask_ps(
              _mm_or_ps(_mm_or_ps(valid[0], valid[1]), _mm_or_ps(valid[2], valid[3]))) == 0)
        continue;
      for (int i = 0; i < 4; ++i) {
        const size_t u = x + 4 * static_cast<size_t>(i);
        const __m128i v = _mm_castps_si128(valid[i]);
        __m128i* c = reinterpret_cast<__m128i*>(place + (u - x0));
        const __m128i at = _mm_loadu_si128(c);
        const __m128i to = _mm_or_si128(_mm_and_si128(v, at), _mm_andnot_si128(v, trashes));
        _mm_storeu_si128(c, _mm_sub_epi32(at, v));
        const __m128 gs = _mm_loadu_ps(g + u), ps = _mm_loadu_ps(p + u);
        const __m128 low = _mm_unpacklo_ps(gs, ps), high = _mm_unpackhi_ps(gs, ps);
        alignas(16) uint32_t index[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(index), to);
        _mm_storel_pi(reinterpret_cast<__m64*>(stream + index[0]), low);
        _mm_storeh_pi(reinterpret_cast<__m64*>(stream + index[1]), low);
        _mm_storel_pi(reinterpret_cast<__m64*>(stream + index[2]), high);
        _mm_storeh_pi(reinterpret_cast<__m64*>(stream + index[3]), high);
      }
    }
#endif
    for (; x < x1; ++x)
      if (kPositiveFinite ? isPositiveFinite(g[x]) : isValidDepth(g[x]))
        stream[place[x - x0]++] = {g[x], p[x]};
  }
}

// scatterValid with each valid pixel added to `profile` as it is gathered, in row order.
template <bool kPositiveFinite>
void scatterProfiled(const float* groundTruth, const float* prediction, size_t w, size_t h,
                     size_t x0, size_t x1, uint32_t* place, PixelPair* stream,
                     PairProfile& profile) {
  PairProfile::Adder adder(profile);
  const auto visit = [&](size_t y, size_t x) {
    const float g = groundTruth[y * w + x], p = prediction[y * w + x];
    stream[place[x - x0]++] = {g, p};
    adder.add(y * w + x, g, p);
  };
  for (size_t y = 0; y < h; ++y) {
    size_t x = x0;
#ifdef GRENDLOCK_SSE2
    if (y + kPrefetchRows < h)  // as scatterValid: rows a strip apart defeat the prefetcher
      for (size_t u = x0; u < x1; u += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(groundTruth + (y + kPrefetchRows) * w + u),
                     _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(prediction + (y + kPrefetchRows) * w + u),
                     _MM_HINT_T0);
      }
    // Four holes at a time skipped on one mask, the valid pixels still visited in row order: a
    // branch a pixel on a sparse ground truth is mostly mispredicted.
    for (; x + 4 <= x1; x += 4) {
      int mask =
          _mm_movemask_ps(scoredLanes<kPositiveFinite>(_mm_loadu_ps(groundTruth + y * w + x)));
      while (mask != 0) {
        visit(y, x + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask))));
        mask &= mask - 1;
      }
    }
#endif
    for (; x < x1; ++x) {
      const float g = groundTruth[y * w + x];
      if (kPositiveFinite ? isPositiveFinite(g) : isValidDepth(g)) visit(y, x);
    }
  }
  adder.finish();
}

// The running sums, all in float: the eight sums of per-pixel terms, in error vector order
// without the scale invariant slot, and the signed log-difference sum, added in double.
struct Sums {
  float term[8] = {};
  float signedLog = 0.0f;
};

// The extra accuracies' running state: the pixels within each threshold, and the sums of
// |ln g - ln p| and of (g - p)^2 / g, in double in stream order.
struct ExtraSums {
  uint64_t within[3] = {};
  double absLog = 0.0;
  double sqRel = 0.0;
};

// 1.25, 1.25^2 and 1.25^3 are exact in binary, and so is their product with any float in
// double. g / p < t then holds exactly when g < t p: a quotient of two floats that is not t lies
// further from t than the rounding of a double quotient reaches, so the comparisons decide as
// the divisions would, without their cost. max(g / p, p / g) < t is then max(g, p) < t min(g, p)
// for p > 0: the other of the two comparisons holds anyway.
constexpr float kDeltaThresholds[3] = {1.25f, 1.5625f, 1.953125f};

// One pixel's share of the extras; `logDifference` is the nine's ln g - ln p, and 1 / g comes
// from the nine's table, a product in place of a division.
inline void pixelExtras(const DepthTerms* table, float gf, float pf, double logDifference,
                        ExtraSums& extra) {
  const double g = static_cast<double>(gf);
  const double p = static_cast<double>(pf);
  if (p > 0.0) {
    const double low = std::min(g, p), high = std::max(g, p);
    for (int k = 0; k < 3; ++k)
      extra.within[k] += high < static_cast<double>(kDeltaThresholds[k]) * low ? 1u : 0u;
  }
  extra.absLog += std::fabs(logDifference);
  const double d = g - p;
  extra.sqRel += (d * d) * termsOf(table, gf).inverse;
}

// One pixel's eight terms, in the order of the sums, and its log difference.
inline void pixelTerms(const DepthTerms* table, float g, float p, float* term,
                       double& logDifference) {
  const DepthTerms tg = termsOf(table, g);
  const DepthTerms tp = termsOf(table, p);
  // The absolute differences of the depths (a), of their reciprocals (r) and of their logs (l).
  const float a = hideFromFolding(std::fabs(g - p));
  const float r = hideFromFolding(std::fabs(static_cast<float>(tg.inverse - tp.inverse)));
  logDifference = tg.log - tp.log;
  const float l = hideFromFolding(std::fabs(static_cast<float>(logDifference)));
  term[0] = a;
  term[1] = a * a;
  term[2] = r;
  term[3] = r * r;
  term[4] = l;
  term[5] = l * l;
  term[6] = a / g;
  term[7] = (a * a) / (g * g);
}

#ifdef GRENDLOCK_SSE2
// The table rows of four samples as two pairs of (log, inverse) vectors, lanes in pixel order.
inline void lookUp(const DepthTerms* table, __m128i samples, __m128d log[2], __m128d inverse[2]) {
  alignas(16) int32_t index[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(index), samples);
  for (int half = 0; half < 2; ++half) {
    const __m128d first = _mm_loadu_pd(&table[index[2 * half]].log);
    const __m128d second = _mm_loadu_pd(&table[index[2 * half + 1]].log);
    log[half] = _mm_unpacklo_pd(first, second);
    inverse[half] = _mm_unpackhi_pd(first, second);
  }
}

// All lanes whose depth lies on the 16-bit sample grid, as gridSample finds it; `sample` gets
// the samples there.
inline __m128 onGrid(__m128 depth, __m128i& sample) {
  const __m128 scaled = _mm_mul_ps(depth, _mm_set1_ps(256.0f));
  sample = _mm_cvttps_epi32(scaled);
  const __m128 inRange = _mm_and_ps(_mm_cmpge_ps(scaled, _mm_set1_ps(1.0f)),
                                    _mm_cmple_ps(scaled, _mm_set1_ps(65535.0f)));
  return _mm_and_ps(inRange, _mm_cmpeq_ps(_mm_cvtepi32_ps(sample), scaled));
}

// The extras' lanes of four pixels: the counts as vectors (a hit is -1 in its 32-bit lane),
// the two sums' terms as pixelExtras computes them.
struct FourExtras {
  __m128i within[3];
  alignas(16) double absLog[4];
  alignas(16) double sqRel[4];
};

// The terms of four pixels at once: each lane does the very operations of pixelTerms, so the
// bits are the same. False when a depth is neither on the grid nor the invalid depth, which
// only pixelTerms handles. With kExtra, the extras of the four pixels too: on the grid every
// step is exact in float where pixelExtras works in double (g - p: 16-bit samples apart, or
// g + 1 for a hole; t min(g, p): 16 bits of sample times at most 7 of t), so the lanes give
// pixelExtras' bits.
template <bool kExtra>
inline bool fourPixelTerms(const DepthTerms* table, const PixelPair* pixels, __m128 term[4][2],
                           double logDifference[4], FourExtras& extra) {
  const __m128 first = _mm_loadu_ps(&pixels[0].groundTruth);
  const __m128 second = _mm_loadu_ps(&pixels[2].groundTruth);
  const __m128 g = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 p = _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
  __m128i sg, sp;
  const __m128 gOk = onGrid(g, sg);
  const __m128 hole = _mm_cmpeq_ps(p, _mm_set1_ps(-1.0f));
  const __m128 pOk = _mm_or_ps(onGrid(p, sp), hole);
  if (_mm_movemask_ps(_mm_and_ps(gOk, pOk)) != 0xF) return false;
  sp = _mm_andnot_si128(_mm_castps_si128(hole), sp);  // the hole's row is row 0
  __m128d logG[2], inverseG[2], logP[2], inverseP[2];
  lookUp(table, sg, logG, inverseG);
  lookUp(table, sp, logP, inverseP);
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 halves[2][2];  // [inverse, log][pair of lanes], rounded to float
  for (int half = 0; half < 2; ++half) {
    const __m128d ld = _mm_sub_pd(logG[half], logP[half]);
    _mm_storeu_pd(logDifference + 2 * half, ld);
    halves[0][half] = _mm_cvtpd_ps(_mm_sub_pd(inverseG[half], inverseP[half]));
    halves[1][half] = _mm_cvtpd_ps(ld);
  }
  // a, r, l as in pixelTerms, four pixels at once.
  __m128 a = _mm_and_ps(_mm_sub_ps(g, p), absMask);
  __m128 r = _mm_and_ps(_mm_movelh_ps(halves[0][0], halves[0][1]), absMask);
  __m128 l = _mm_and_ps(_mm_movelh_ps(halves[1][0], halves[1][1]), absMask);
  __asm__("" : "+x"(a), "+x"(r), "+x"(l));  // as hideFromFolding
  const __m128 aa = _mm_mul_ps(a, a);
  // Transposed: each pixel's eight terms as two vectors in the order of the sums.
  __m128 t0 = a, t1 = aa, t2 = r, t3 = _mm_mul_ps(r, r);
  __m128 t4 = l, t5 = _mm_mul_ps(l, l), t6 = _mm_div_ps(a, g),
         t7 = _mm_div_ps(aa, _mm_mul_ps(g, g));
  _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
  _MM_TRANSPOSE4_PS(t4, t5, t6, t7);
  term[0][0] = t0, term[1][0] = t1, term[2][0] = t2, term[3][0] = t3;
  term[0][1] = t4, term[1][1] = t5, term[2][1] = t6, term[3][1] = t7;
  if (kExtra) {
    const __m128 positive = _mm_cmpgt_ps(p, _mm_setzero_ps());
    const __m128 low = _mm_min_ps(g, p), high = _mm_max_ps(g, p);
    for (int k = 0; k < 3; ++k) {
      const __m128 hit = _mm_and_ps(
          positive, _mm_cmplt_ps(high, _mm_mul_ps(_mm_set1_ps(kDeltaThresholds[k]), low)));
      extra.within[k] = _mm_sub_epi32(extra.within[k], _mm_castps_si128(hit));
    }
    const __m128d absMaskD = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    for (int half = 0; half < 2; ++half) {
      const __m128d d = _mm_cvtps_pd(half == 0 ? a : _mm_movehl_ps(a, a));
      _mm_store_pd(extra.sqRel + 2 * half, _mm_mul_pd(_mm_mul_pd(d, d), inverseG[half]));
      _mm_store_pd(extra.absLog + 2 * half,
                   _mm_and_pd(_mm_loadu_pd(logDifference + 2 * half), absMaskD));
    }
  }
  return true;
}
#endif

// Adds the terms of `count` pixels of the stream, in stream order. The terms, independent of
// one another, are computed four pixels at a time where SSE2 is there; only the additions, one
// chain per sum that no reordering may touch, go one after the other, in registers.
template <bool kExtra>
void sumStream(const DepthTerms* table, const PixelPair* stream, size_t count, Sums& sums,
               ExtraSums& extraSums) {
  ExtraSums extra = extraSums;  // a local, which the compiler keeps in registers
  float signedLog = sums.signedLog;
  size_t k = 0;
#ifdef GRENDLOCK_SSE2
  // The eight float sums as two vectors: a lane's addition is the very addition of its sum, so
  // one addps per four sums keeps every chain's order and bits.
  __m128 low = _mm_loadu_ps(sums.term), high = _mm_loadu_ps(sums.term + 4);
  const auto add = [&](__m128 termLow, __m128 termHigh, double logDifference) {
    low = addTerms(low, termLow);
    high = addTerms(high, termHigh);
    signedLog = static_cast<float>(logDifference + static_cast<double>(signedLog));
  };
  const auto addOne = [&](const PixelPair& pixel, double& logDifference) {
    float one[8];
    pixelTerms(table, pixel.groundTruth, pixel.prediction, one, logDifference);
    add(_mm_loadu_ps(one), _mm_loadu_ps(one + 4), logDifference);
    if (kExtra) pixelExtras(table, pixel.groundTruth, pixel.prediction, logDifference, extra);
  };
  FourExtras four;
  for (int i = 0; i < 3; ++i) four.within[i] = _mm_setzero_si128();
  for (; k + 4 <= count; k += 4) {
    __m128 term[4][2];
    double logDifference[4];
    if (fourPixelTerms<kExtra>(table, stream + k, term, logDifference, four)) {
      for (int lane = 0; lane < 4; ++lane) {
        add(term[lane][0], term[lane][1], logDifference[lane]);
        if (kExtra) {
          extra.absLog += four.absLog[lane];
          extra.sqRel += four.sqRel[lane];
        }
      }
      continue;
    }
    for (int lane = 0; lane < 4; ++lane) addOne(stream[k + lane], logDifference[lane]);
  }
  if (kExtra)  // a lane counts below 2^32: one call's stream holds fewer pixels than that
    for (int i = 0; i < 3; ++i) {
      alignas(16) uint32_t lanes[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), four.within[i]);
      extra.within[i] += uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    }
  for (; k < count; ++k) {
    double logDifference;
    addOne(stream[k], logDifference);
  }
  _mm_storeu_ps(sums.term, low);
  _mm_storeu_ps(sums.term + 4, high);
#else
  float s0 = sums.term[0], s1 = sums.term[1], s2 = sums.term[2], s3 = sums.term[3];
  float s4 = sums.term[4], s5 = sums.term[5], s6 = sums.term[6], s7 = sums.term[7];
  for (; k < count; ++k) {
    float term[8];
    double logDifference;
    pixelTerms(table, stream[k].groundTruth, stream[k].prediction, term, logDifference);
    s0 = addTerm(s0, term[0]);
    s1 = addTerm(s1, term[1]);
    s2 = addTerm(s2, term[2]);
    s3 = addTerm(s3, term[3]);
    s4 = addTerm(s4, term[4]);
    s5 = addTerm(s5, term[5]);
    s6 = addTerm(s6, term[6]);
    s7 = addTerm(s7, term[7]);
    signedLog = static_cast<float>(logDifference + static_cast<double>(signedLog));
    if (kExtra)
      pixelExtras(table, stream[k].groundTruth, stream[k].prediction, logDifference, extra);
  }
  sums.term[0] = s0;
  sums.term[1] = s1;
  sums.term[2] = s2;
  sums.term[3] = s3;
  sums.term[4] = s4;
  sums.term[5] = s5;
  sums.term[6] = s6;
  sums.term[7] = s7;
#endif
  extraSums = extra;
  sums.signedLog = signedLog;
}

// The column's extreme by `better`, skipping NaN; NaN when the column holds nothing else.
template <typename Better>
float statExtreme(const ErrorTable& table, int i, Better better) {
  float result = std::numeric_limits<float>::quiet_NaN();
  for (const auto& row : table) {
    const float v = row[static_cast<size_t>(i)];
    if (!std::isnan(v) && (std::isnan(result) || better(v, result))) result = v;
  }
  return result;
}

}  // namespace

namespace {

// The pixels' stream, zeroed as a vector's: from `buffers`, when given, and back there after, so
// that a run's pairs do not map a block of its size afresh each.
class PixelStream {
 public:
  PixelStream(size_t count, PairBuffers* buffers)
      : buffers_(buffers), bytes_(count * sizeof(PixelPair)) {
    if (count > SIZE_MAX / sizeof(PixelPair)) throw std::bad_alloc();
    data_ = buffers != nullptr ? buffers->block(bytes_)
                               : static_cast<unsigned char*>(std::malloc(bytes_));
    if (data_ == nullptr) throw std::bad_alloc();
    std::memset(data_, 0, bytes_);
  }
  PixelStream(const PixelStream&) = delete;
  PixelStream& operator=(const PixelStream&) = delete;
  ~PixelStream() {
    if (buffers_ != nullptr)
      buffers_->keepBlock(data_, bytes_);
    else
      std::free(data_);
  }
  PixelPair* data() const { return reinterpret_cast<PixelPair*>(data_); }

 private:
  PairBuffers* buffers_;
  size_t bytes_;
  unsigned char* data_ = nullptr;
};

}  // namespace

MetricsFailure computeMetrics(DepthView groundTruth, DepthView prediction, ErrorVector& errors,
                              ExtraMetrics* extra, ScoredDepths rule, size_t* scoredPixels,
                              PairProfile* profile, PairBuffers* buffers) {
  errors = noErrors();
  if (groundTruth.width() != prediction.width() || groundTruth.height() != prediction.height())
    return MetricsFailure::WrongSize;
  const DepthTerms* table = depthTable().data();
  Sums sums;
  ExtraSums extraSums;
  // Column by column: this order fixes the order of every float addition. Walking a row-major
  // image down its columns misses the cache at every step, so the valid pixels are sorted into
  // column order instead, with reads in row order only: a scatter of the (ground truth,
  // prediction) pairs into one packed stream that the sums walk, a strip of columns at a time.
  const size_t w = static_cast<size_t>(groundTruth.width());
  const size_t h = static_cast<size_t>(groundTruth.height());
  const size_t strip =
      std::max<size_t>(1, std::min(kStripColumns, kStripPixels / std::max<size_t>(h, 1)));
  // Each column of a strip gets room for all its rows, so that one pass scatters without a
  // count first; the columns' runs are then moved together into one stream.
  std::vector<uint32_t> place(strip);
  const PixelStream stream(strip * h + 1, buffers);  // the last one is the trash slot
  // Last of what may throw: a profile sent to a merger holds its place from here on.
  if (profile != nullptr)
    profile->start(groundTruth.width(), groundTruth.height(), (w + strip - 1) / strip);
  size_t total = 0;
  for (size_t x0 = 0; x0 < w; x0 += strip) {
    const size_t x1 = std::min(w, x0 + strip);
    for (size_t x = x0; x < x1; ++x) place[x - x0] = static_cast<uint32_t>((x - x0) * h);
    const auto scatter =
        rule == ScoredDepths::PositiveFinite ? scatterValid<true> : scatterValid<false>;
    if (profile != nullptr)
      (rule == ScoredDepths::PositiveFinite
           ? scatterProfiled<true>
           : scatterProfiled<false>)(groundTruth.data(), prediction.data(), w, h, x0, x1,
                                     place.data(), stream.data(), *profile);
    else
      scatter(groundTruth.data(), prediction.data(), w, h, x0, x1, place.data(), stream.data(),
              static_cast<uint32_t>(strip * h));
    size_t filled = place[0];
    for (size_t x = x0 + 1; x < x1; ++x) {
      const size_t first = (x - x0) * h, count = place[x - x0] - first;
      std::memmove(stream.data() + filled, stream.data() + first, count * sizeof(PixelPair));
      filled += count;
    }
    if (extra != nullptr)
      sumStream<true>(table, stream.data(), filled, sums, extraSums);
    else
      sumStream<false>(table, stream.data(), filled, sums, extraSums);
    total += filled;
  }
  // The count wraps as an unsigned 32-bit counter of the pixels would, and fails where it is 0.
  const uint32_t count = static_cast<uint32_t>(total);
  if (count == 0) return MetricsFailure::NoValidGroundTruth;
  if (scoredPixels != nullptr) *scoredPixels = total;
  // The sums' terms in the metrics' order; the scale invariant log comes of two of them.
  const float scored = static_cast<float>(count);  // the pixels scored, as the means divide
  errors[kMae] = sums.term[0] / scored;
  errors[kRmse] = std::sqrt(sums.term[1] / scored);
  errors[kInverseMae] = sums.term[2] / scored;
  errors[kInverseRmse] = std::sqrt(sums.term[3] / scored);
  errors[kLogMae] = sums.term[4] / scored;
  const float meanSquaredLog = sums.term[5] / scored;
  errors[kLogRmse] = std::sqrt(meanSquaredLog);
  // Not clamped: rounding may make the radicand negative, and the metric NaN.
  const float signedLogSum = sums.signedLog;
  errors[kScaleInvariantLog] =
      std::sqrt(meanSquaredLog - (signedLogSum * signedLogSum) / (scored * scored));
  errors[kAbsRelative] = sums.term[6] / scored;
  errors[kSquaredRelative] = sums.term[7] / scored;
  if (extra != nullptr) {
    const double pixels = static_cast<double>(total);
    extra->delta1 = static_cast<double>(extraSums.within[0]) / pixels;
    extra->delta2 = static_cast<double>(extraSums.within[1]) / pixels;
    extra->delta3 = static_cast<double>(extraSums.within[2]) / pixels;
    // log10 x = ln x * log10 e: the nine's natural-log differences serve the decimal one too.
    constexpr double kLog10E = 0.434294481903251827651128918916605082;
    extra->log10Mae = extraSums.absLog / pixels * kLog10E;
    extra->sqRel = extraSums.sqRel / pixels;
  }
  return MetricsFailure::None;
}

float statMean(const ErrorTable& table, int i) {
  float sum = 0.0f;
  for (const auto& row : table) sum += row[static_cast<size_t>(i)];
  return sum / static_cast<float>(table.size());
}

float statWeightedMean(const ErrorTable& table, int i, int w) {
  float values = 0.0f;
  float weights = 0.0f;
  for (const auto& row : table) {
    values += row[static_cast<size_t>(i)];
    weights += row[static_cast<size_t>(w)];
  }
  return weights < 1.0f ? values : values / weights;
}

float statMin(const ErrorTable& table, int i) {
  return statExtreme(table, i, [](float v, float best) { return v < best; });
}

float statMax(const ErrorTable& table, int i) {
  return statExtreme(table, i, [](float v, float best) { return v > best; });
}

}  // namespace grendlock
