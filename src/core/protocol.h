// The conventions of published depth tables (a depth range and a crop box), off unless asked
// for: they change which pixels are scored and what the prediction holds, so their numbers are
// not the command line's.
#pragma once

#include <cstddef>
#include <optional>

#include "depth_image.h"

namespace grendlock {

// A box as fractions of the image: rows [trunc(top h), trunc(bottom h)) and columns
// [trunc(left w), trunc(right w)), each product taken in double.
struct CropBox {
  double top;
  double bottom;
  double left;
  double right;
};

// The two crops that driving-data tables use.
constexpr CropBox kGargCrop = {0.40810811, 0.99189189, 0.03594771, 0.96405229};
constexpr CropBox kEigenCrop = {0.3324324, 0.91351351, 0.0359477, 0.96405229};

struct Protocol {
  // Ground truth is scored where minDepth < g < maxDepth (in float); the filled prediction is
  // clamped into [minDepth, maxDepth]. Either may be left out.
  std::optional<float> minDepth;
  std::optional<float> maxDepth;
  std::optional<CropBox> crop;  // ground truth outside it is not scored

  bool active() const { return minDepth || maxDepth || crop; }
};

// The crop's pixel indices for an image of `size` rows or columns: [first, last), each within
// [0, size], so that a fraction outside [0, 1] or NaN can't reach outside the image.
struct PixelRange {
  size_t first;
  size_t last;
};
PixelRange cropRange(double from, double to, size_t size);

// Makes every ground-truth depth that the protocol leaves out a hole (-1), so that every later
// stage scores exactly the pixels it keeps.
void restrictGroundTruth(const Protocol& protocol, DepthImage& groundTruth);

// Clamps every depth of the filled prediction into the range; a hole the filling could not reach
// takes the lower bound, when there is one.
void clampPrediction(const Protocol& protocol, DepthImage& prediction);

}  // namespace grendlock
