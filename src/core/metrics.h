// The nine error metrics of one pair and the column statistics over all pairs. Nothing here
// prints.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include "depth_image.h"

namespace grendlock {

// The nine metrics of one pair, by their place in an error vector, in the order every text and
// table gives them.
enum Metric : size_t {
  kMae,
  kRmse,
  kInverseMae,
  kInverseRmse,
  kLogMae,
  kLogRmse,
  kScaleInvariantLog,
  kAbsRelative,
  kSquaredRelative,
};
constexpr int kMetricCount = 9;
static_assert(static_cast<int>(kSquaredRelative) + 1 == kMetricCount, "a slot for every metric");

// The nine metrics of one pair, indexed by Metric.
using ErrorVector = std::array<float, kMetricCount>;
// An error vector of NaN, as a pair without metrics holds.
inline ErrorVector noErrors() {
  ErrorVector errors;
  errors.fill(std::numeric_limits<float>::quiet_NaN());
  return errors;
}
// The error vectors of all evaluated pairs, in evaluation order.
using ErrorTable = std::vector<ErrorVector>;

// The metric names, indexed like an error vector.
extern const char* const kMetricNames[kMetricCount];

enum class MetricsFailure { None, WrongSize, NoValidGroundTruth };

struct ExtraMetrics;
class PairProfile;

// Which ground-truth values are scored: NonNegative is isValidDepth, the run's rule (a file's
// holes are -1); PositiveFinite scores only depths above 0 and finite, the Python package's rule
// for float arrays, so that it can score such an array in place.
enum class ScoredDepths { NonNegative, PositiveFinite };

// Metrics of the prediction over the pixels where the ground truth is valid, into `errors`.
// Sums in float in column-major order, logarithms and reciprocals in double. With `extra`, the
// extra accuracies too, in the same pass over the same pixels; with `scoredPixels`, the number
// of pixels scored. On failure every one of `errors` is NaN, and `extra` and `scoredPixels` are
// untouched. With `profile`, every scored pixel goes to it in the same pass, which then gathers
// the pixels without SIMD. With `buffers`, its scratch comes from there and goes back there.
MetricsFailure computeMetrics(DepthView groundTruth, DepthView prediction, ErrorVector& errors,
                              ExtraMetrics* extra = nullptr,
                              ScoredDepths rule = ScoredDepths::NonNegative,
                              size_t* scoredPixels = nullptr, PairProfile* profile = nullptr,
                              PairBuffers* buffers = nullptr);

// Column statistics of the error table, all sums in float and in table order.
float statMean(const ErrorTable& table, int i);  // NaN when empty
float statWeightedMean(const ErrorTable& table, int i,
                       int w);                  // sum(i) / sum(w), or sum(i) when sum(w) < 1
float statMin(const ErrorTable& table, int i);  // smallest non-NaN, NaN if none
float statMax(const ErrorTable& table, int i);  // largest non-NaN, NaN if none

}  // namespace grendlock
