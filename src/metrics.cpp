// The nine metrics of a pair, in one column-major pass, and the statistics over the error table.
#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

#include "simd.h"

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
inline float addTerm(float sum, float term) {
#if defined(__GNUC__) && defined(__SSE__) && (defined(__x86_64__) || defined(__i386__))
  __asm__("addss %1, %0" : "+x"(term) : "x"(sum));
  return term;
#else
  return term + sum;
#endif
}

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
    for (uint32_t s = 1; s < t.size(); ++s)
      t[s] = computeTerms(static_cast<float>(s) * 0.00390625f);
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

// Pixels of one strip of columns in the stream at most (a megabyte), unless a single column
// holds more.
constexpr size_t kStreamCapacity = size_t{1} << 17;

// Adds to counts[x] the valid ground-truth pixels of column x, read row by row.
void countValid(const float* groundTruth, size_t w, size_t h, uint32_t* counts) {
  for (size_t y = 0; y < h; ++y) {
    const float* row = groundTruth + y * w;
    size_t x = 0;
#ifdef GRENDLOCK_SSE2
    const __m128 zero = _mm_setzero_ps();
    for (; x + 4 <= w; x += 4) {  // a valid lane is all ones, -1: subtracting it counts it
      __m128i* c = reinterpret_cast<__m128i*>(counts + x);
      const __m128i valid = _mm_castps_si128(_mm_cmpge_ps(_mm_loadu_ps(row + x), zero));
      _mm_storeu_si128(c, _mm_sub_epi32(_mm_loadu_si128(c), valid));
    }
#endif
    for (; x < w; ++x) counts[x] += isValidDepth(row[x]) ? 1u : 0u;
  }
}

// The valid pixels of columns [x0, x1), row by row, each to stream[place[x]++]: within a column
// they keep their row order.
void scatterValid(const float* groundTruth, const float* prediction, size_t w, size_t h, size_t x0,
                  size_t x1, uint32_t* place, PixelPair* stream) {
  for (size_t y = 0; y < h; ++y) {
    const float* g = groundTruth + y * w;
    const float* p = prediction + y * w;
    size_t x = x0;
#ifdef GRENDLOCK_SSE2
    const __m128 zero = _mm_setzero_ps();
    for (; x + 4 <= x1; x += 4) {
      unsigned valid =
          static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(g + x), zero)));
      for (; valid != 0; valid &= valid - 1) {
        const size_t u = x + static_cast<size_t>(__builtin_ctz(valid));
        stream[place[u]++] = {g[u], p[u]};
      }
    }
#endif
    for (; x < x1; ++x)
      if (isValidDepth(g[x])) stream[place[x]++] = {g[x], p[x]};
  }
}

void appendLine(std::string& text, const char* format, const char* name, float value) {
  char line[128];
  const int n = std::snprintf(line, sizeof line, format, name, static_cast<double>(value));
  if (n > 0) text.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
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

MetricsFailure computeMetrics(const DepthImage& groundTruth, const DepthImage& prediction,
                              ErrorVector& errors) {
  errors.clear();
  if (groundTruth.width != prediction.width || groundTruth.height != prediction.height)
    return MetricsFailure::WrongSize;
  const DepthTerms* table = depthTable().data();
  // Running sums in locals: in the result they might alias the depth buffers for the compiler.
  float sumAbs = 0.0f, sumAbs2 = 0.0f, sumInverse = 0.0f, sumInverse2 = 0.0f;
  float sumLog = 0.0f, sumLog2 = 0.0f, sumRelative = 0.0f, sumRelative2 = 0.0f;
  float signedLogSum = 0.0f;
  const auto visit = [&](float g, float p) {
    const DepthTerms tg = termsOf(table, g);
    const DepthTerms tp = termsOf(table, p);
    const float a = hideFromFolding(std::fabs(g - p));
    const float r = hideFromFolding(std::fabs(static_cast<float>(tg.inverse - tp.inverse)));
    const double logDifference = tg.log - tp.log;
    const float l = hideFromFolding(std::fabs(static_cast<float>(logDifference)));
    sumAbs = addTerm(sumAbs, a);
    sumAbs2 = addTerm(sumAbs2, a * a);
    sumInverse = addTerm(sumInverse, r);
    sumInverse2 = addTerm(sumInverse2, r * r);
    sumLog = addTerm(sumLog, l);
    sumLog2 = addTerm(sumLog2, l * l);
    signedLogSum = static_cast<float>(logDifference + static_cast<double>(signedLogSum));
    sumRelative = addTerm(sumRelative, a / g);
    sumRelative2 = addTerm(sumRelative2, (a * a) / (g * g));
  };
  // Column by column: this order fixes the order of every float addition. Walking a row-major
  // image down its columns misses the cache at every step, so the valid pixels are sorted into
  // column order instead, with reads in row order only: a count per column, then a scatter of
  // the (ground truth, prediction) pairs into one packed stream that the sums walk.
  const size_t w = static_cast<size_t>(groundTruth.width);
  const size_t h = static_cast<size_t>(groundTruth.height);
  std::vector<uint32_t> next(w);  // first the counts, then each column's place in the stream
  countValid(groundTruth.data, w, h, next.data());
  size_t total = 0;
  for (uint32_t count : next) total += count;
  if (total == 0) return MetricsFailure::NoValidGroundTruth;
  // Strips of whole columns bound the stream of a dense ground truth; one column always fits.
  const size_t capacity = std::max(kStreamCapacity, h);
  std::unique_ptr<PixelPair[]> stream(new PixelPair[std::min(total, capacity)]);
  for (size_t x0 = 0; x0 < w;) {
    size_t x1 = x0;
    size_t filled = 0;
    do {
      const uint32_t count = next[x1];
      next[x1] = static_cast<uint32_t>(filled);
      filled += count;
      ++x1;
    } while (x1 < w && filled + next[x1] <= capacity);
    scatterValid(groundTruth.data, prediction.data, w, h, x0, x1, next.data(), stream.get());
    for (size_t k = 0; k < filled; ++k) visit(stream[k].groundTruth, stream[k].prediction);
    x0 = x1;
  }
  // The count wraps as an unsigned 32-bit counter of the pixels would.
  const uint32_t count = static_cast<uint32_t>(total);
  errors = {sumAbs,  sumAbs2, sumInverse,  sumInverse2, sumLog,
            sumLog2, 0.0f,    sumRelative, sumRelative2};
  float* slot = errors.data();
  const float m = static_cast<float>(count);
  slot[0] = slot[0] / m;
  slot[2] = slot[2] / m;
  slot[4] = slot[4] / m;
  slot[7] = slot[7] / m;
  slot[8] = slot[8] / m;
  slot[1] = std::sqrt(slot[1] / m);
  slot[3] = std::sqrt(slot[3] / m);
  const float meanSquaredLog = slot[5] / m;
  slot[5] = std::sqrt(meanSquaredLog);
  // Not clamped: rounding may make the radicand negative, and the metric NaN.
  slot[6] = std::sqrt(meanSquaredLog - (signedLogSum * signedLogSum) / (m * m));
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

std::string errorText(const ErrorVector& errors) {
  std::string text;
  char field[64];
  for (float value : errors) {
    const int n = std::snprintf(field, sizeof field, "%f ", static_cast<double>(value));
    if (n > 0) text.append(field, std::min(static_cast<size_t>(n), sizeof field - 1));
  }
  return text;
}

std::string statisticsText(const ErrorTable& table, std::vector<float>& means) {
  means.clear();
  std::string text;
  const size_t metrics = table.empty() ? 0 : table.front().size();
  for (size_t j = 0; j < metrics; ++j) {
    const int i = static_cast<int>(j);
    means.push_back(statMean(table, i));
    appendLine(text, "mean %s: %f \n", kMetricNames[j], means.back());
    appendLine(text, "min  %s: %f \n", kMetricNames[j], statMin(table, i));
    appendLine(text, "max  %s: %f \n", kMetricNames[j], statMax(table, i));
  }
  return text;
}
