// One pair's evaluation as the run does it (load, probe, fill, metrics), returning its result
// or a typed failure and printing nothing, so that the command line and the bindings share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "depth_image.h"
#include "error_profile.h"
#include "metrics.h"
#include "png_input.h"
#include "protocol.h"

namespace grendlock {

enum class PairFailure {
  None,
  GroundTruthUnreadable,  // missing, not a regular file, not a readable PNG
  PredictionFormat,       // not 16-bit gray of the ground truth's size (header only)
  PredictionUnreadable,   // the probe or the load of the prediction failed
  WrongSize,              // the metrics found unequal sizes
  NoValidGroundTruth,     // no ground-truth depth is valid
  OutOfMemory,
};

// What one pair leaves: its images and the ground truth's file (as far as it got) and its error
// vector.
struct PairResult {
  PairFailure failure = PairFailure::None;
  std::string reason;                        // the decoder's or the system's text of a failure
  std::optional<InputFile> groundTruthFile;  // the bytes the ground truth was loaded from
  std::optional<DepthImage> groundTruth;     // as loaded, less what a protocol leaves out
  std::optional<DepthImage> prediction;      // as loaded, when kept
  std::optional<DepthImage> interpolated;    // the prediction with its holes filled (and clamped)
  ErrorVector errors = noErrors();           // the nine when failure is None
  size_t pixels = 0;                         // the pixels scored, when failure is None
  uint64_t predictionHoles = 0;              // of them, those the prediction had as holes
};

// Loads the ground truth, probes the prediction's header against 16-bit gray of the ground
// truth's size, loads the prediction, fills its holes and scores it, with the extra accuracies
// into `extra` when it is given. With keepPrediction the holes are filled in a copy and the
// prediction as loaded stays in `result`; without, they are filled in place, which spares the
// copy where nothing renders the raw prediction. An active `protocol` restricts the ground truth
// before the prediction is loaded and clamps the filled prediction before it is scored. Stops
// at the first failure. With `profile`, the metrics' pass fills it too. With `buffers`, the
// files' bytes and the images come from there and go back there when `result` lets them go (see
// PairBuffers). Never throws.
void evaluatePair(const std::string& groundTruthPath, const std::string& predictionPath,
                  PairResult& result, bool keepPrediction, ExtraMetrics* extra = nullptr,
                  const Protocol& protocol = Protocol(), PairProfile* profile = nullptr,
                  PairBuffers* buffers = nullptr);

// evaluatePair without a protocol, of a pair already loaded: the ground truth as loaded, the
// prediction as loaded and filled, with the holes the filling counted at valid ground-truth
// pixels. The same result, to the bit, as evaluatePair of the files they came from. Never throws.
void scoreLoadedPair(DepthImage groundTruth, DepthImage interpolated, uint64_t predictionHoles,
                     PairResult& result, ExtraMetrics* extra = nullptr,
                     PairProfile* profile = nullptr);

}  // namespace grendlock
