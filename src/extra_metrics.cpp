// The published accuracies (delta thresholds, log10 error, common squared relative) in double.
#include "extra_metrics.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "simd.h"

const char* const kExtraMetricNames[kExtraMetricCount] = {"delta1", "delta2", "delta3", "log10_mae",
                                                          "sq_rel"};

namespace {

// log10 of every depth a 16-bit sample holds, computed once with the very function used for
// other depths, so that a lookup gives the same bits as the computation.
const double* log10Table() {
  static const std::vector<double> table = [] {
    std::vector<double> t(65536, 0.0);
    for (uint32_t s = 1; s < t.size(); ++s)
      t[s] = std::log10(static_cast<double>(static_cast<float>(s) * 0.00390625f));
    return t;
  }();
  return table.data();
}

inline double log10Of(const double* table, float depth) {
  const uint32_t sample = gridSample(depth);
  return sample != 0 ? table[sample] : std::log10(static_cast<double>(depth));
}

}  // namespace

bool computeExtraMetrics(const DepthImage& groundTruth, const DepthImage& prediction,
                         ExtraMetrics& extra) {
  if (groundTruth.width != prediction.width || groundTruth.height != prediction.height)
    return false;
  // 1.25, 1.25^2 and 1.25^3 are exact in binary, and so is their product with any float in
  // double. g / p < t then holds exactly when g < t p: a quotient of two floats that is not t
  // lies further from t than the rounding of a double quotient reaches, so the comparisons
  // decide as the divisions would, without their cost.
  constexpr double kT1 = 1.25, kT2 = 1.5625, kT3 = 1.953125;
  size_t count = 0, within1 = 0, within2 = 0, within3 = 0;
  double sumLog10 = 0.0, sumSqRel = 0.0;
  const double* table = log10Table();
  const auto visit = [&](float gf, float pf) {
    const double g = static_cast<double>(gf);
    const double p = static_cast<double>(pf);
    ++count;
    if (p > 0.0) {
      within1 += (g < kT1 * p) & (p < kT1 * g);
      within2 += (g < kT2 * p) & (p < kT2 * g);
      within3 += (g < kT3 * p) & (p < kT3 * g);
    }
    sumLog10 += std::fabs(log10Of(table, gf) - log10Of(table, pf));
    const double d = g - p;
    sumSqRel += (d * d) / g;
  };
  const float* gt = groundTruth.data;
  const float* pred = prediction.data;
  const size_t n = groundTruth.pixelCount();
  size_t k = 0;
#ifdef GRENDLOCK_SSE2
  // Sparse ground truths: four pixels at a time, most of them without a depth.
  const __m128 zero = _mm_setzero_ps();
  for (; k + 4 <= n; k += 4) {
    unsigned valid =
        static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(gt + k), zero)));
    for (; valid != 0; valid &= valid - 1) {
      const size_t i = k + static_cast<size_t>(__builtin_ctz(valid));
      visit(gt[i], pred[i]);
    }
  }
#endif
  for (; k < n; ++k)
    if (isValidDepth(gt[k])) visit(gt[k], pred[k]);
  if (count == 0) return false;
  const double m = static_cast<double>(count);
  extra.delta1 = static_cast<double>(within1) / m;
  extra.delta2 = static_cast<double>(within2) / m;
  extra.delta3 = static_cast<double>(within3) / m;
  extra.log10Mae = sumLog10 / m;
  extra.sqRel = sumSqRel / m;
  return true;
}
