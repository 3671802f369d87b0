// One pair's evaluation without a word printed: the shared core of the command line's loop.
#include "evaluation.h"

#include <exception>
#include <new>

void evaluatePair(const std::string& groundTruthPath, const std::string& predictionPath,
                  PairResult& result, bool keepPrediction, ExtraMetrics* extra) {
  result.failure = PairFailure::None;
  result.reason.clear();
  result.groundTruthFile.reset();
  result.groundTruth.reset();
  result.prediction.reset();
  result.interpolated.reset();
  result.errors.clear();
  PairFailure stage = PairFailure::GroundTruthUnreadable;
  try {
    const DepthImage& groundTruth =
        result.groundTruth.emplace(result.groundTruthFile.emplace(groundTruthPath));
    stage = PairFailure::PredictionUnreadable;
    const InputFile predictionFile(predictionPath);
    if (!imageFormat(predictionFile, png::color_type_gray, 16, groundTruth.width,
                     groundTruth.height)) {
      result.failure = PairFailure::PredictionFormat;
      return;
    }
    DepthImage* interpolated;
    if (keepPrediction) {
      interpolated = &result.interpolated.emplace(
          DepthImage::filledCopy(result.prediction.emplace(predictionFile)));
    } else {
      interpolated = &result.interpolated.emplace(DepthImage::loadFilled(predictionFile));
    }
    switch (computeMetrics(groundTruth, *interpolated, result.errors, extra)) {
      case MetricsFailure::None:
        break;
      case MetricsFailure::WrongSize:
        result.failure = PairFailure::WrongSize;
        break;
      case MetricsFailure::NoValidGroundTruth:
        result.failure = PairFailure::NoValidGroundTruth;
        break;
    }
  } catch (const std::bad_alloc&) {
    result.failure = PairFailure::OutOfMemory;
    result.reason = "out of memory";
  } catch (const std::exception& e) {
    result.failure = stage;
    try {
      result.reason = e.what();
    } catch (const std::bad_alloc&) {  // the failure itself is what counts
    }
  } catch (...) {
    result.failure = stage;
    result.reason = "unknown failure";
  }
}
