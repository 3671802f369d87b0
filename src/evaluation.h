// One pair's evaluation as the run does it (load, probe, fill, metrics), returning its result
// or a typed failure and printing nothing, so that the command line and the bindings share it.
#pragma once

#include <optional>
#include <string>

#include "depth_image.h"
#include "metrics.h"

enum class PairFailure {
  None,
  GroundTruthUnreadable,  // missing, not a regular file, not a readable PNG
  PredictionFormat,       // not 16-bit gray of the ground truth's size (header only)
  PredictionUnreadable,   // the probe or the load of the prediction failed
  WrongSize,              // the metrics found unequal sizes
  NoValidGroundTruth,     // no ground-truth depth is valid
  OutOfMemory,
};

// What one pair leaves: its three images (as far as it got) and its error vector.
struct PairResult {
  PairFailure failure = PairFailure::None;
  std::string reason;                        // the decoder's or the system's text of a failure
  std::optional<InputFile> groundTruthFile;  // the bytes the ground truth was loaded from
  std::optional<DepthImage> groundTruth;
  std::optional<DepthImage> prediction;    // as loaded, when kept
  std::optional<DepthImage> interpolated;  // the prediction with its holes filled
  ErrorVector errors;                      // nine metrics when failure is None
};

// Loads the ground truth, probes the prediction's header against 16-bit gray of the ground
// truth's size, loads the prediction, fills its holes and scores it, with the extra accuracies
// into `extra` when it is given. With keepPrediction the holes are filled in a copy and the
// prediction as loaded stays in `result`; without, they are filled in place, which spares the
// copy where nothing renders the raw prediction. Stops at the first failure. Never throws.
void evaluatePair(const std::string& groundTruthPath, const std::string& predictionPath,
                  PairResult& result, bool keepPrediction, ExtraMetrics* extra = nullptr);
