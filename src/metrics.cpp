// The nine metrics of a pair, in one column-major pass, and the statistics over the error table.
#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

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
    for (uint32_t s = 1; s < t.size(); ++s)
      t[s] = computeTerms(static_cast<float>(s) * 0.00390625f);
    return t;
  }();
  return table;
}

// Table entry for a depth on the 16-bit sample grid; any other depth is computed.
inline DepthTerms termsOf(const DepthTerms* table, float depth) {
  const uint32_t sample = gridSample(depth);
  return sample != 0 ? table[sample] : computeTerms(depth);
}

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
  uint32_t count = 0;
  const size_t w = static_cast<size_t>(groundTruth.width);
  const auto visit = [&](float g, float p) {
    const DepthTerms tg = termsOf(table, g);
    const DepthTerms tp = termsOf(table, p);
    const float a = hideFromFolding(std::fabs(g - p));
    const float r = hideFromFolding(std::fabs(static_cast<float>(tg.inverse - tp.inverse)));
    const double logDifference = tg.log - tp.log;
    const float l = hideFromFolding(std::fabs(static_cast<float>(logDifference)));
    sumAbs += a;
    sumAbs2 += a * a;
    sumInverse += r;
    sumInverse2 += r * r;
    sumLog += l;
    sumLog2 += l * l;
    signedLogSum = static_cast<float>(logDifference + static_cast<double>(signedLogSum));
    ++count;
    sumRelative += a / g;
    sumRelative2 += (a * a) / (g * g);
  };
  // Column by column: this order fixes the order of every float addition. Walking a row-major
  // image down its columns misses the cache at every step, so the validity of a strip of
  // columns, one cache line wide, is first read row by row into bit masks (a few kilobytes on
  // the stack); each column of the strip then visits just its valid pixels, in row order.
  const size_t h = static_cast<size_t>(groundTruth.height);
  constexpr size_t kStrip = 16;
  constexpr size_t kMaskRows = 4096;
  const size_t words = (h + 31) / 32;
  for (size_t x0 = 0; x0 < w; x0 += kStrip) {
    const size_t columns = std::min(kStrip, w - x0);
    if (h <= kMaskRows) {
      uint32_t masks[kStrip][kMaskRows / 32];
      for (size_t c = 0; c < columns; ++c) std::fill_n(masks[c], words, 0u);
      for (size_t y = 0; y < h; ++y) {
        const float* row = groundTruth.data + y * w + x0;
        uint32_t valid = 0;
        size_t c = 0;
#ifdef GRENDLOCK_SSE2
        const __m128 zero = _mm_setzero_ps();
        for (; c + 4 <= columns; c += 4)
          valid |= static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(row + c), zero)))
                   << c;
#endif
        for (; c < columns; ++c) valid |= static_cast<uint32_t>(isValidDepth(row[c])) << c;
        while (valid != 0) {
          const unsigned c = static_cast<unsigned>(__builtin_ctz(valid));
          valid &= valid - 1;
          masks[c][y / 32] |= 1u << (y % 32);
        }
      }
      for (size_t c = 0; c < columns; ++c)
        for (size_t word = 0; word < words; ++word)
          for (uint32_t valid = masks[c][word]; valid != 0; valid &= valid - 1) {
            const size_t k = (word * 32 + static_cast<size_t>(__builtin_ctz(valid))) * w + x0 + c;
            visit(groundTruth.data[k], prediction.data[k]);
          }
      continue;
    }
    for (size_t x = x0; x < x0 + columns; ++x)  // too tall for the masks: straight down
      for (size_t k = x; k < h * w; k += w)
        if (isValidDepth(groundTruth.data[k])) visit(groundTruth.data[k], prediction.data[k]);
  }
  if (count == 0) return MetricsFailure::NoValidGroundTruth;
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
