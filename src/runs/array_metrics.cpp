// Scoring of strided arrays: the ground truth read in place where its layout allows, the
// prediction converted and filled in one pass, then the metrics of the file route.
#include "array_metrics.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "directory_evaluation.h"
#include "worker_pool.h"

namespace grendlock {

ArrayPairScore scoreArrayPair(const StridedArray& groundTruth, const StridedArray& prediction,
                              bool quantize, bool withExtra, const Protocol& protocol) {
  ArrayPairScore score;
  if (groundTruth.rows != prediction.rows || groundTruth.columns != prediction.columns) {
    score.failure = MetricsFailure::WrongSize;
    return score;
  }
  // Only depths taken as they are may be scored in place, by the package's rule for floats; a
  // protocol restricts a copy.
  const bool inPlace = !quantize && !protocol.active() && readableInPlace(groundTruth);
  std::optional<DepthImage> converted;
  DepthView gt;
  if (inPlace) {
    const int32_t w = static_cast<int32_t>(groundTruth.columns);
    const int32_t h = static_cast<int32_t>(groundTruth.rows);
    gt = DepthView(w > 0 && h > 0 ? static_cast<const float*>(groundTruth.data) : nullptr, w, h);
  } else {
    converted.emplace(convertArray(groundTruth, quantize, score.groundTruth));
    score.groundTruthHasHole = score.groundTruth.holes > 0;
    restrictGroundTruth(protocol, *converted);
    gt = *converted;
  }
  // The one copy: the prediction's, which the filling works on; rounded, it is counted where
  // the ground truth is scored.
  DepthImage filled =
      convertArrayFilled(prediction, quantize, score.prediction, converted ? &*converted : nullptr);
  clampPrediction(protocol, filled);
  if (!score.groundTruthHasHole && 2 * score.prediction.holes > score.prediction.pixels)
    score.groundTruthHasHole = hasHole(groundTruth);
  score.failure =
      computeMetrics(gt, filled, score.errors, withExtra ? &score.extra : nullptr,
                     inPlace ? ScoredDepths::PositiveFinite : ScoredDepths::NonNegative);
  return score;
}

std::vector<ArrayPairScore> scoreArrayPairs(const std::vector<StridedArray>& groundTruths,
                                            const std::vector<StridedArray>& predictions,
                                            bool quantize, bool withExtra, unsigned workers,
                                            const Protocol& protocol) {
  if (groundTruths.size() != predictions.size())
    throw std::invalid_argument("as many ground truths as predictions are needed");
  const size_t count = groundTruths.size();
  std::vector<ArrayPairScore> scores(count);
  std::mutex mutex;
  std::exception_ptr failure;
  EvaluationOptions options;
  options.workers =
      static_cast<unsigned>(std::min<size_t>(std::max(1u, workers), count > 0 ? count : 1));
  // The pool starts no pair after one that returned false; pairs already taken finish.
  runPairs(count, options, [&](size_t i) {
    try {
      scores[i] = scoreArrayPair(groundTruths[i], predictions[i], quantize, withExtra, protocol);
      return true;
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = std::current_exception();
      return false;
    }
  });
  if (failure) std::rethrow_exception(failure);
  return scores;
}

}  // namespace grendlock
