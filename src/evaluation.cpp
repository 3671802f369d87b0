// One pair's evaluation without a word printed: the shared core of the command line's loop.
#include "evaluation.h"

#include <exception>
#include <new>

#include "png_input.h"

namespace grendlock {

// `result` may be reused from pair to pair: everything in it is reset first, and what was loaded
// before a failure stays in it.
void evaluatePair(const std::string& groundTruthPath, const std::string& predictionPath,
                  PairResult& result, bool keepPrediction, ExtraMetrics* extra,
                  const Protocol& protocol, PairProfile* profile) {
  result.failure = PairFailure::None;
  result.reason.clear();
  result.groundTruthFile.reset();
  result.groundTruth.reset();
  result.prediction.reset();
  result.interpolated.reset();
  result.errors = noErrors();
  result.pixels = 0;
  result.predictionHoles = 0;
  // Tells the handlers below which file to blame; it moves on once the ground truth is loaded and
  // restricted.
  PairFailure stage = PairFailure::GroundTruthUnreadable;
  try {
    DepthImage& groundTruth =
        result.groundTruth.emplace(loadDepth(result.groundTruthFile.emplace(groundTruthPath)));
    // Done before the prediction is touched, so that hole counting and metrics both see the
    // restricted ground truth.
    restrictGroundTruth(protocol, groundTruth);
    stage = PairFailure::PredictionUnreadable;
    const InputFile predictionFile(predictionPath);
    // Probed before the pixels are loaded, so a mismatch costs no decoding and leaves both
    // prediction images empty.
    if (!imageFormat(predictionFile, PngColour::Gray, 16, groundTruth.width(),
                     groundTruth.height())) {
      result.failure = PairFailure::PredictionFormat;
      return;
    }
    // The filling sees every raw hole, so it counts those at scored pixels at no extra pass.
    HoleCount holes{groundTruth};
    DepthImage* interpolated;
    if (keepPrediction) {
      interpolated = &result.interpolated.emplace(
          DepthImage::filledCopy(result.prediction.emplace(loadDepth(predictionFile)), &holes));
    } else {
      interpolated = &result.interpolated.emplace(loadDepthFilled(predictionFile, &holes));
    }
    // Clamping follows the filling, so depths copied into holes are clamped too.
    clampPrediction(protocol, *interpolated);
    result.predictionHoles = holes.holes;
    switch (computeMetrics(groundTruth, *interpolated, result.errors, extra,
                           ScoredDepths::NonNegative, &result.pixels, profile)) {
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
    // The failure is set before the text is copied, so it stands even if that copy runs out of
    // memory and the reason stays empty.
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

}  // namespace grendlock
