// Tests of the column statistics and of the metrics on realistic images, bit for bit against
// the independent model.
#include "metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "extra_metrics.h"
#include "fixtures.h"
#include "reference_model.h"

using namespace grendlock;

namespace {

using fixtures::kNaN;
using fixtures::sameBits;

TEST(Statistics, ColumnsOfATable) {
  const ErrorTable table = {
      {0.5f, 2.3f, kNaN, -3.0f}, {2.0f, 4.1f, 1.0f, -1.0f}, {2.5f, 7.7f, 2.0f, -2.0f}};
  EXPECT_EQ(statMean(table, 0), (0.5f + 2.0f + 2.5f) / 3.0f);
  EXPECT_EQ(statMin(table, 0), 0.5f);
  EXPECT_EQ(statMax(table, 0), 2.5f);
  // Above 1.0 and below 0.0 everywhere: the true extremes, not 1.0 or 0.0.
  EXPECT_EQ(statMin(table, 1), 2.3f);
  EXPECT_EQ(statMax(table, 3), -1.0f);
  // A NaN spoils the mean but never an extreme.
  EXPECT_TRUE(std::isnan(statMean(table, 2)));
  EXPECT_EQ(statMin(table, 2), 1.0f);
  EXPECT_EQ(statMax(table, 2), 2.0f);

  const ErrorTable onlyNaN = {{kNaN}, {kNaN}};
  EXPECT_TRUE(std::isnan(statMin(onlyNaN, 0)));
  EXPECT_TRUE(std::isnan(statMax(onlyNaN, 0)));
  const ErrorTable empty;
  EXPECT_TRUE(std::isnan(statMean(empty, 0)));
  EXPECT_TRUE(std::isnan(statMin(empty, 0)));
  EXPECT_TRUE(std::isnan(statMax(empty, 0)));
  EXPECT_EQ(statWeightedMean(empty, 0, 1), 0.0f);
}

TEST(Statistics, WeightedMeanDividesColumnSums) {
  EXPECT_EQ(statWeightedMean({{3.0f, 0.25f}, {5.0f, 0.25f}}, 0, 1), 8.0f);  // weights below 1
  EXPECT_EQ(statWeightedMean({{3.0f, 1.5f}, {5.0f, 0.5f}}, 0, 1), 4.0f);
  // Next to 1.0, where dividing and not dividing give different floats: the sum of weights just
  // below 1.0 is not divided by, the one just above is.
  const float below = std::nextafter(1.0f, 0.0f), above = std::nextafter(1.0f, 2.0f);
  ASSERT_NE(3.0f / below, 3.0f);
  ASSERT_NE(3.0f / above, 3.0f);
  EXPECT_EQ(statWeightedMean({{3.0f, below}}, 0, 1), 3.0f);
  EXPECT_EQ(statWeightedMean({{3.0f, above}}, 0, 1), 3.0f / above);
}

TEST(Statistics, MatchTheModel) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> value(-3.0f, 90.0f);
  ErrorTable table;
  for (int r = 0; r < 1000; ++r) {
    ErrorVector row{};
    for (auto& x : row) x = value(rng);
    if (r % 97 == 0) row[6] = kNaN;
    table.push_back(row);
  }
  for (int j = 0; j < 9; ++j) {
    const std::vector<float> real = {statMean(table, j), statMin(table, j), statMax(table, j),
                                     statWeightedMean(table, j, (j + 1) % 9)};
    const std::vector<float> expected = {model::statMean(table, j), model::statMin(table, j),
                                         model::statMax(table, j),
                                         model::statWeightedMean(table, j, (j + 1) % 9)};
    EXPECT_TRUE(sameBits(real, expected)) << j;
  }
}

// ---------------------------------------------------------------- metrics of realistic images

// The extras by their definitions, in double over the ground truth's valid pixels in column
// order: delta by the ratios themselves, log10 through the natural logarithm as documented, and
// sq_rel with 1 / g, the reciprocal the inverse metrics use.
std::vector<double> modelExtras(const std::vector<float>& gt, const std::vector<float>& pred, int w,
                                int h) {
  double within[3] = {}, absLog = 0.0, sqRel = 0.0, n = 0.0;
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      const size_t k = static_cast<size_t>(y) * w + x;
      if (!(gt[k] >= 0.0f)) continue;
      const double g = gt[k], p = pred[k];
      if (p > 0.0) {
        const double ratio = std::max(g / p, p / g);
        for (int t = 0; t < 3; ++t) within[t] += ratio < std::pow(1.25, t + 1) ? 1.0 : 0.0;
      }
      absLog += std::fabs(std::log(g) - std::log(p));
      sqRel += (g - p) * (g - p) * (1.0 / g);
      n += 1.0;
    }
  return {within[0] / n, within[1] / n, within[2] / n, absLog / n * M_LOG10E, sqRel / n};
}

bool sameBits64(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A road scene of 1216 x 352: depth rising toward a horizon, a few nearer boxes, the ground
// truth a sparse scan in the lower rows, the prediction dense and noisy, `scale` times too far.
// A prediction close to a constant factor of the truth makes the scale invariant log a small
// difference of two large terms, where a reordered division or sum changes its last bits.
struct Scene {
  int w = 1216, h = 352;
  std::vector<float> gt;
  std::vector<double> truePred;  // before its scale and rounding to float (or to the grid)
  std::vector<float> prediction(double scale, bool onGrid) const {
    std::vector<float> p(truePred.size());
    for (size_t k = 0; k < p.size(); ++k) p[k] = depthOf(truePred[k] * scale, onGrid);
    return p;
  }
  static float depthOf(double d, bool onGrid) {
    return onGrid ? static_cast<float>(std::max(1.0, std::round(d * 256.0)) / 256.0)
                  : static_cast<float>(d);
  }
};

Scene roadScene(unsigned seed, bool onGrid) {
  Scene s;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.04);
  const size_t n = static_cast<size_t>(s.w) * s.h;
  s.gt.assign(n, -1.0f);
  s.truePred.assign(n, 0.0);
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x) {
      double depth = std::min(80.0, 1.2 + 2600.0 / std::max(1.0, y - 90.0));
      if (x % 300 > 220 && y > 150 && y < 260) depth = std::min(depth, 7.0 + x / 300.0);
      const size_t k = static_cast<size_t>(y) * s.w + x;
      if (y > 110 && unit(rng) < 0.16)
        s.gt[k] = Scene::depthOf(depth * (1.0 + 0.003 * noise(rng)), onGrid);
      s.truePred[k] = depth * (1.0 + noise(rng));
    }
  return s;
}

TEST(MetricsOfScenes, RealisticImagesMatchTheModelBitForBit) {
  // Many pairs: a reordered rounding step changes the last bit of some of them only. Every other
  // scene is on the 1/256 grid, as files give depths (the four-pixel path), the others off it.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const bool onGrid = seed % 2 == 0;
    const Scene s = roadScene(seed, onGrid);
    const DepthImage gt = fixtures::imageOf(s.w, s.h, s.gt);
    for (double scale : {0.9, 0.97, 1.0, 1.01, 1.03, 1.07, 1.2, 1.5}) {
      const std::vector<float> p = s.prediction(scale, onGrid);
      ErrorVector errors;
      ExtraMetrics extra;
      ASSERT_EQ(computeMetrics(gt, fixtures::imageOf(s.w, s.h, p), errors, &extra),
                MetricsFailure::None);
      const std::vector<float> expected = model::depthError(s.gt, p, s.w, s.h);
      ASSERT_TRUE(std::isfinite(expected[6]) && expected[6] > 0.0f);
      EXPECT_TRUE(sameBits(errors, expected)) << "seed " << seed << " scale " << scale;
      EXPECT_TRUE(
          sameBits64({extra.delta1, extra.delta2, extra.delta3, extra.log10Mae, extra.sqRel},
                     modelExtras(s.gt, p, s.w, s.h)))
          << "seed " << seed << " scale " << scale;
    }
  }
}

// A failure leaves no number behind, not even the last pair's in a vector used again, and a
// pair's extras and pixel count stay as they were.
TEST(Metrics, FailuresLeaveOnlyNaN) {
  struct Case {
    const char* name;
    DepthImage groundTruth, prediction;
    MetricsFailure failure;
  };
  Case cases[] = {
      {"sizes", DepthImage(2, 1, 1.0f), DepthImage(1, 2, 1.0f), MetricsFailure::WrongSize},
      {"no depth", DepthImage(2, 1, -1.0f), DepthImage(2, 1, 1.0f),
       MetricsFailure::NoValidGroundTruth},
      {"no pixel", DepthImage(0, 3, 1.0f), DepthImage(0, 3, 1.0f),
       MetricsFailure::NoValidGroundTruth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorVector errors;
    ExtraMetrics extra;
    size_t pixels = 0;
    ASSERT_EQ(computeMetrics(DepthImage(2, 1, 1.0f), DepthImage(2, 1, 2.0f), errors, &extra,
                             ScoredDepths::NonNegative, &pixels),
              MetricsFailure::None);
    ASSERT_EQ(errors[kMae], 1.0f);
    ASSERT_EQ(pixels, 2u);
    EXPECT_EQ(computeMetrics(c.groundTruth, c.prediction, errors, &extra, ScoredDepths::NonNegative,
                             &pixels),
              c.failure);
    for (int k = 0; k < kMetricCount; ++k) EXPECT_TRUE(std::isnan(errors[k])) << kMetricNames[k];
    EXPECT_EQ(pixels, 2u);
    EXPECT_EQ(extra.delta1, 0.0);  // 2 / 1 is beyond 1.25
  }
}

}  // namespace
