// One pair's evaluation without a word printed: the shared core of the command line's loop.
#include "evaluation.h"

#include <exception>
#include <new>

#include "png_input.h"

namespace grendlock {

namespace {

// Empties what an earlier pair left, so one PairResult can serve pair after pair. Images and file
// bytes that came from PairBuffers go back there before the next load asks for room.
void clearResult(PairResult& result) {
  result.failure = PairFailure::None;
  result.reason.clear();
  result.groundTruthFile.reset();
  result.groundTruth.reset();
  result.prediction.reset();
  result.interpolated.reset();
  result.errors = noErrors();
  result.pixels = 0;
  result.predictionHoles = 0;
}

void score(const DepthImage& groundTruth, const DepthImage& interpolated, PairResult& result,
           ExtraMetrics* extra, PairProfile* profile, PairBuffers* buffers = nullptr) {
  // The errors and the pixel count are written straight into the result; a failure here sets only
  // its kind and leaves the reason empty.
  switch (computeMetrics(groundTruth, interpolated, result.errors, extra, ScoredDepths::NonNegative,
                         &result.pixels, profile, buffers)) {
    case MetricsFailure::None:
      break;
    case MetricsFailure::WrongSize:
      result.failure = PairFailure::WrongSize;
      break;
    case MetricsFailure::NoValidGroundTruth:
      result.failure = PairFailure::NoValidGroundTruth;
      break;
  }
}

}  // namespace

void scoreLoadedPair(DepthImage groundTruth, DepthImage interpolated, uint64_t predictionHoles,
                     PairResult& result, ExtraMetrics* extra, PairProfile* profile) {
  clearResult(result);
  try {
    // The images move into the result before scoring, which then reads them there by reference, so
    // they remain for the caller even when scoring fails.
    const DepthImage& g = result.groundTruth.emplace(std::move(groundTruth));
    const DepthImage& p = result.interpolated.emplace(std::move(interpolated));
    result.predictionHoles = predictionHoles;
    score(g, p, result, extra, profile);
  } catch (const std::bad_alloc&) {
    result.failure = PairFailure::OutOfMemory;
    result.reason = "out of memory";
  } catch (...) {  // as evaluatePair tells a failure after the prediction's load
    result.failure = PairFailure::PredictionUnreadable;
    result.reason = "unknown failure";
  }
}

void evaluatePair(const std::string& groundTruthPath, const std::string& predictionPath,
                  PairResult& result, bool keepPrediction, ExtraMetrics* extra,
                  const Protocol& protocol, PairProfile* profile, PairBuffers* buffers) {
  clearResult(result);
  // What an exception would mean at this point. It changes once the ground truth is loaded and
  // restricted, so a throw from the header probe counts as PredictionUnreadable.
  PairFailure stage = PairFailure::GroundTruthUnreadable;
  try {
    DepthImage& groundTruth = result.groundTruth.emplace(
        loadDepth(result.groundTruthFile.emplace(groundTruthPath, buffers), nullptr, buffers));
    // Must come before the filling, whose hole count looks at this image: a pixel the protocol
    // leaves out then adds no hole.
    restrictGroundTruth(protocol, groundTruth);
    stage = PairFailure::PredictionUnreadable;
    const InputFile predictionFile(predictionPath, buffers);
    // A readable header of the wrong kind, such as 8-bit gray, ends here without a reason and
    // before any pixel is decoded.
    if (!imageFormat(predictionFile, PngColour::Gray, 16, groundTruth.width(),
                     groundTruth.height())) {
      result.failure = PairFailure::PredictionFormat;
      return;
    }
    // The filling sees every raw hole, so it counts those at scored pixels at no extra pass.
    HoleCount holes{groundTruth};
    DepthImage* interpolated;
    if (keepPrediction) {
      interpolated = &result.interpolated.emplace(DepthImage::filledCopy(
          result.prediction.emplace(loadDepth(predictionFile, nullptr, buffers)), &holes, buffers));
    } else {
      interpolated =
          &result.interpolated.emplace(loadDepthFilled(predictionFile, &holes, nullptr, buffers));
    }
    // After the filling, so that filled depths are clamped too; a kept raw prediction is a
    // separate image and stays as loaded.
    clampPrediction(protocol, *interpolated);
    result.predictionHoles = holes.holes;
    score(groundTruth, *interpolated, result, extra, profile, buffers);
  } catch (const std::bad_alloc&) {
    result.failure = PairFailure::OutOfMemory;
    result.reason = "out of memory";
  } catch (const std::exception& e) {
    // Set before the text is copied, since that copy can itself run out of memory; the kind then
    // stands with an empty reason.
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
