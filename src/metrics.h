// The nine error metrics of one pair and the column statistics over all pairs, with the texts
// that hold them. Nothing here prints.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "depth_image.h"

namespace grendlock {

// Nine metrics of one pair, always in this order: mae, rmse, inverse mae, inverse rmse,
// log mae, log rmse, scale invariant log, abs relative, squared relative.
using ErrorVector = std::vector<float>;
// The error vectors of all evaluated pairs, in evaluation order.
using ErrorTable = std::vector<ErrorVector>;

constexpr int kMetricCount = 9;
// The metric names, indexed like an error vector.
extern const char* const kMetricNames[kMetricCount];

enum class MetricsFailure { None, WrongSize, NoValidGroundTruth };

struct ExtraMetrics;
class PairProfile;

// Which ground-truth values are scored: NonNegative is isValidDepth, the run's rule (a file's
// holes are -1); PositiveFinite scores only depths above 0 and finite, the Python package's rule
// for float arrays, so that it can score such an array in place.
enum class ScoredDepths { NonNegative, PositiveFinite };

// Metrics of the prediction over the pixels where the ground truth is valid, into `errors`
// (nine floats). Sums in float in column-major order, logarithms and reciprocals in double.
// With `extra`, the extra accuracies too, in the same pass over the same pixels; with
// `scoredPixels`, the number of pixels scored. On failure `errors` is left empty and `extra` and
// `scoredPixels` untouched. With `profile`, every scored pixel goes to it in the same pass, which
// then gathers the pixels without SIMD.
MetricsFailure computeMetrics(const DepthImage& groundTruth, const DepthImage& prediction,
                              ErrorVector& errors, ExtraMetrics* extra = nullptr,
                              ScoredDepths rule = ScoredDepths::NonNegative,
                              size_t* scoredPixels = nullptr, PairProfile* profile = nullptr);

// Column statistics of the error table, all sums in float and in table order.
float statMean(const ErrorTable& table, int i);  // NaN when empty
float statWeightedMean(const ErrorTable& table, int i,
                       int w);                  // sum(i) / sum(w), or sum(i) when sum(w) < 1
float statMin(const ErrorTable& table, int i);  // smallest non-NaN, NaN if none
float statMax(const ErrorTable& table, int i);  // largest non-NaN, NaN if none

// One pair's error text: each value as "%f " on one line, without a line end.
std::string errorText(const ErrorVector& errors);

// The statistics file of a non-empty table: "mean", "min " and "max " lines of each metric.
// `means` receives each column's mean, as the console shows them.
std::string statisticsText(const ErrorTable& table, std::vector<float>& means);

}  // namespace grendlock
