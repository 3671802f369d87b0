// The published tables' range and crop, applied to one pair's images in float.
#include "protocol.h"

#include <algorithm>

namespace grendlock {

namespace {

size_t pixelIndex(double fraction, size_t size) {
  const double at = fraction * static_cast<double>(size);
  if (!(at > 0.0)) return 0;  // NaN too
  if (at >= static_cast<double>(size)) return size;
  return static_cast<size_t>(at);
}

}  // namespace

PixelRange cropRange(double from, double to, size_t size) {
  const size_t first = pixelIndex(from, size);
  // Swapped bounds give an empty range instead of one whose end precedes its start: from 0.75 to
  // 0.25 over 8 pixels yields {6, 6}.
  return {first, std::max(first, pixelIndex(to, size))};
}

void restrictGroundTruth(const Protocol& protocol, DepthImage& groundTruth) {
  if (!protocol.active()) return;
  const size_t w = static_cast<size_t>(groundTruth.width());
  const size_t h = static_cast<size_t>(groundTruth.height());
  PixelRange rows{0, h}, columns{0, w};
  if (protocol.crop) {
    rows = cropRange(protocol.crop->top, protocol.crop->bottom, h);
    columns = cropRange(protocol.crop->left, protocol.crop->right, w);
  }
  const bool hasMin = protocol.minDepth.has_value(), hasMax = protocol.maxDepth.has_value();
  // The 0.0f defaults are never compared, since hasMin and hasMax short-circuit the tests below.
  const float low = protocol.minDepth.value_or(0.0f), high = protocol.maxDepth.value_or(0.0f);
  for (size_t v = 0; v < h; ++v) {
    float* row = groundTruth.data() + v * w;
    const bool rowKept = v >= rows.first && v < rows.last;
    for (size_t u = 0; u < w; ++u) {
      const float g = row[u];
      // Both depth bounds are strict, so a depth equal to either one becomes a hole.
      const bool kept = rowKept && u >= columns.first && u < columns.last && isValidDepth(g) &&
                        (!hasMin || g > low) && (!hasMax || g < high);
      if (!kept) row[u] = kHoleDepth;
    }
  }
}

void clampPrediction(const Protocol& protocol, DepthImage& prediction) {
  if (!protocol.minDepth && !protocol.maxDepth) return;
  const size_t count = prediction.pixelCount();
  float* p = prediction.data();
  if (protocol.minDepth) {
    const float low = *protocol.minDepth;
    // NaN compares false here and below, so it passes through both clamps unchanged.
    for (size_t i = 0; i < count; ++i) p[i] = p[i] < low ? low : p[i];
  }
  // Runs second, so the upper bound wins if the two are given in reverse order.
  if (protocol.maxDepth) {
    const float high = *protocol.maxDepth;
    for (size_t i = 0; i < count; ++i) p[i] = p[i] > high ? high : p[i];
  }
}

}  // namespace grendlock
