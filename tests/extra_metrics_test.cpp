// Tests of the extra accuracies at their edges: the delta thresholds met exactly, holes left in the
// prediction, and the log10 and squared relative errors of known pairs.
#include "extra_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.h"
#include "metrics.h"

using namespace grendlock;

namespace {

using fixtures::imageOf;

// One scored pixel: its depths and which of the three thresholds its ratio lies below.
struct Pixel {
  float g, p;
  bool within[3];
};

// On the 1/256 grid, as files give depths; each ratio at, just below or just above a threshold.
const float kStep = 1.0f / 256.0f;
const Pixel kPixels[] = {
    {4.0f, 4.0f, {true, true, true}},
    {4.0f, 5.0f, {false, true, true}},  // 1.25 exactly: not below it
    {5.0f, 4.0f, {false, true, true}},
    {4.0f, 5.0f - kStep, {true, true, true}},
    {4.0f, 6.25f, {false, false, true}},  // 1.5625 exactly
    {6.25f, 4.0f, {false, false, true}},
    {4.0f, 6.25f - kStep, {false, true, true}},
    {4.0f, 7.8125f, {false, false, false}},  // 1.953125 exactly
    {4.0f, 7.8125f - kStep, {false, false, true}},
    {100.0f, 0.5f, {false, false, false}},
    {3.0f, -1.0f, {false, false, false}},  // a hole the filling left: outside every threshold
    {3.0f, 0.0f, {false, false, false}},
};

// Laid out as one row and as one column, so that the pixels meet both the four-pixel path and the
// single one in several arrangements; the ground truth's holes (scored nowhere) between them.
TEST(ExtraMetrics, DeltaThresholdsAreStrictAndHolesAreOutside) {
  const size_t n = sizeof kPixels / sizeof kPixels[0];
  for (const bool asRow : {true, false})
    for (const size_t gap : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(::testing::Message() << (asRow ? "row" : "column") << ", gap " << gap);
      std::vector<float> gt, pred;
      double within[3] = {};
      for (const Pixel& pixel : kPixels) {
        gt.push_back(pixel.g);
        pred.push_back(pixel.p);
        for (int k = 0; k < 3; ++k) within[k] += pixel.within[k] ? 1.0 : 0.0;
        for (size_t k = 0; k < gap; ++k) {
          gt.push_back(-1.0f);
          pred.push_back(9.0f);
        }
      }
      const int32_t length = static_cast<int32_t>(gt.size());
      const int32_t w = asRow ? length : 1, h = asRow ? 1 : length;
      ErrorVector errors;
      ExtraMetrics extra;
      size_t pixels = 0;
      ASSERT_EQ(computeMetrics(imageOf(w, h, gt), imageOf(w, h, pred), errors, &extra,
                               ScoredDepths::NonNegative, &pixels),
                MetricsFailure::None);
      EXPECT_EQ(pixels, n);
      EXPECT_EQ(extra.delta1, within[0] / static_cast<double>(n));
      EXPECT_EQ(extra.delta2, within[1] / static_cast<double>(n));
      EXPECT_EQ(extra.delta3, within[2] / static_cast<double>(n));
      // A prediction at -1 or 0 has no logarithm: the log10 error is not a number then, and the
      // squared relative error takes the depth it holds.
      EXPECT_TRUE(std::isnan(extra.log10Mae));
      double sqRel = 0.0;
      for (const Pixel& pixel : kPixels) {
        const double d = static_cast<double>(pixel.g) - pixel.p;
        sqRel += d * d * (1.0 / pixel.g);
      }
      EXPECT_DOUBLE_EQ(extra.sqRel, sqRel / static_cast<double>(n));
    }
}

TEST(ExtraMetrics, KnownValues) {
  struct Case {
    std::vector<float> gt, pred;
    double log10Mae, sqRel;
  };
  const Case cases[] = {
      {{10.0f}, {1.0f}, 1.0, 8.1},
      {{1.0f}, {10.0f}, 1.0, 81.0},
      {{4.0f, -1.0f, 8.0f}, {4.0f, 50.0f, 8.0f}, 0.0, 0.0},  // the hole in the truth is not scored
      {{2.0f, 8.0f}, {4.0f, 4.0f}, std::log10(2.0), (4.0 / 2.0 + 16.0 / 8.0) / 2.0},
  };
  for (const Case& c : cases) {
    const int32_t w = static_cast<int32_t>(c.gt.size());
    ErrorVector errors;
    ExtraMetrics extra;
    ASSERT_EQ(computeMetrics(imageOf(w, 1, c.gt), imageOf(w, 1, c.pred), errors, &extra),
              MetricsFailure::None);
    EXPECT_NEAR(extra.log10Mae, c.log10Mae, 1e-15) << c.gt[0];
    EXPECT_DOUBLE_EQ(extra.sqRel, c.sqRel) << c.gt[0];
  }
}

}  // namespace
