// Pairs of strided arrays scored as the command line scores a pair of files, one at a time or a
// batch on threads, with what their conversions saw.
#pragma once

#include <optional>
#include <vector>

#include "array_conversion.h"
#include "extra_metrics.h"
#include "metrics.h"
#include "protocol.h"

namespace grendlock {

struct ArrayPairScore {
  MetricsFailure failure = MetricsFailure::None;
  ErrorVector errors = noErrors();  // the nine; NaN on failure
  ExtraMetrics extra;
  // The ground truth's are all 0 when it was scored in place, as a float32 ground truth without
  // rounding is.
  ConversionCounts groundTruth;
  ConversionCounts prediction;
  // Known when the ground truth was converted; when it was scored in place, looked for only when
  // holes make up more than half of the prediction, which is all a swap of the two needs.
  std::optional<bool> groundTruthHasHole;
};

// The pair's nine metrics, and the extra ones with `withExtra`, of the filled prediction where
// the ground truth holds a depth; `quantize` rounds both to the 16-bit grid first. A protocol
// restricts the converted ground truth and clamps the filled prediction, as a pair of files is
// scored under it. Throws std::invalid_argument for an array larger than a depth image,
// std::bad_alloc.
ArrayPairScore scoreArrayPair(const StridedArray& groundTruth, const StridedArray& prediction,
                              bool quantize, bool withExtra, const Protocol& protocol = {});

// scoreArrayPair of every pair, in order, on up to `workers` threads of runPairs (the calling one
// for one; fewer when no more start). When a pair throws, no pair starts after it and the first
// exception caught is rethrown once every thread is done.
std::vector<ArrayPairScore> scoreArrayPairs(const std::vector<StridedArray>& groundTruths,
                                            const std::vector<StridedArray>& predictions,
                                            bool quantize, bool withExtra, unsigned workers,
                                            const Protocol& protocol = {});

}  // namespace grendlock
