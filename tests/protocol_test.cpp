// Tests of the published tables' conventions: the crop's pixel ranges, the restricted ground truth
// and the clamped prediction.
#include "protocol.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"

using namespace grendlock;

namespace {

using fixtures::depths;
using fixtures::imageOf;
using fixtures::sameBits;

const float X = -1.0f;

TEST(CropRange, TruncatesFractionsOfTheSize) {
  struct Case {
    double from, to;
    size_t size, first, last;
  };
  const Case cases[] = {
      {0.40810811, 0.99189189, 375, 153, 371},  // the driving-data crop on its images' height
      {0.03594771, 0.96405229, 1242, 44, 1197},
      {0.40810811, 0.99189189, 47, 19, 46},  // 46.62: truncated, not rounded
      {0.0, 1.0, 10, 0, 10},
      {0.5, 0.5, 10, 5, 5},
      {-0.5, 2.0, 10, 0, 10},  // beyond the image: held to it
      {0.7, 0.2, 10, 7, 7},    // reversed: empty
      {std::nan(""), std::nan(""), 10, 0, 0},
      {0.3, 0.6, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const PixelRange range = cropRange(c.from, c.to, c.size);
    EXPECT_EQ(range.first, c.first) << c.from << " of " << c.size;
    EXPECT_EQ(range.last, c.last) << c.to << " of " << c.size;
  }
}

TEST(Protocol, RestrictsTheGroundTruthAndClampsThePrediction) {
  // Range bounds are exclusive for the ground truth, inclusive for the clamp; a hole the filling
  // left open takes the lower bound.
  Protocol range;
  range.minDepth = 2.0f;
  range.maxDepth = 8.0f;
  DepthImage gt = imageOf(6, 1, {1.0f, 2.0f, 2.5f, 8.0f, 9.0f, X});
  restrictGroundTruth(range, gt);
  EXPECT_TRUE(sameBits(depths(gt), {X, X, 2.5f, X, X, X}));
  DepthImage pred = imageOf(6, 1, {1.0f, 2.0f, 2.5f, 8.0f, 9.0f, X});
  clampPrediction(range, pred);
  EXPECT_TRUE(sameBits(depths(pred), {2.0f, 2.0f, 2.5f, 8.0f, 8.0f, 2.0f}));
  Protocol upper;
  upper.maxDepth = 3.0f;
  DepthImage open = imageOf(3, 1, {X, 4.0f, 1.0f});
  clampPrediction(upper, open);
  EXPECT_TRUE(sameBits(depths(open), {X, 3.0f, 1.0f}));

  // Rows [1, 3) and columns [1, 2) of a 4 x 4 image, 0.4 x 4 = 1.6 and 0.8 x 4 = 3.2 truncated.
  Protocol box;
  box.crop = CropBox{0.4, 0.8, 0.25, 0.5};
  DepthImage boxed(4, 4, 5.0f);
  restrictGroundTruth(box, boxed);
  EXPECT_TRUE(sameBits(depths(boxed), {X, X, X, X, X, 5, X, X, X, 5, X, X, X, X, X, X}));
  DepthImage untouched = imageOf(2, 1, {7.0f, X});
  clampPrediction(box, untouched);  // a crop alone clamps nothing
  restrictGroundTruth(Protocol(), untouched);
  EXPECT_TRUE(sameBits(depths(untouched), {7.0f, X}));
}

}  // namespace
