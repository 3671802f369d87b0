// Tests of the nine metrics through computeMetrics (known values, failures, the scored-depth rules)
// and of the column statistics, bit for bit against the independent model.
#include "metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "extra_metrics.h"
#include "fixtures.h"
#include "reference_model.h"

using namespace grendlock;

namespace {

using fixtures::imageOf;
using fixtures::kNaN;
using fixtures::sameBits;

// computeMetrics' nine as a plain vector, so that they compare with the model's; none on failure.
std::vector<float> nine(const DepthImage& gt, const DepthImage& prediction) {
  ErrorVector errors;
  if (computeMetrics(gt, prediction, errors) != MetricsFailure::None) return {};
  return std::vector<float>(errors.begin(), errors.end());
}

// ---------------------------------------------------------------- the nine of one pair

TEST(ComputeMetrics, KnownValues) {
  // Equal where the ground truth is valid: nine zeros, whatever lies under the holes.
  const std::vector<float> zeros(9, 0.0f);
  EXPECT_TRUE(sameBits(nine(imageOf(3, 1, {2, -1, 4}), imageOf(3, 1, {2, 77, 4})), zeros));
  EXPECT_TRUE(sameBits(nine(imageOf(3, 1, {2, -1, 4}), imageOf(3, 1, {2, -1, 4})), zeros));

  // One valid pixel: mae = rmse = |g - p| and scale invariant log exactly 0.
  const std::vector<float> one = nine(imageOf(2, 1, {4.0f, -1.0f}), imageOf(2, 1, {5.0f, 1.0f}));
  ASSERT_EQ(one.size(), 9u);
  EXPECT_EQ(one[0], 1.0f);
  EXPECT_EQ(one[1], 1.0f);
  EXPECT_EQ(one[6], 0.0f);
  EXPECT_FLOAT_EQ(one[2], 0.05f);
  EXPECT_FLOAT_EQ(one[4], std::log(1.25f));
  EXPECT_FLOAT_EQ(one[7], 0.25f);
  EXPECT_FLOAT_EQ(one[8], 0.0625f);

  // A hole left open enters as -1.0: the log slots turn NaN, the others take it as a depth.
  const std::vector<float> hole = nine(imageOf(1, 1, {3.0f}), imageOf(1, 1, {-1.0f}));
  ASSERT_EQ(hole.size(), 9u);
  EXPECT_EQ(hole[0], 4.0f);
  // ... a NaN without sign, so that it prints as "nan", never "-nan".
  for (int k : {4, 5, 6}) EXPECT_TRUE(std::isnan(hole[k]) && !std::signbit(hole[k])) << k;
  EXPECT_FLOAT_EQ(hole[2], 4.0f / 3.0f);

  // A constant factor: log mae is |ln k|, scale invariant log near 0 (or NaN by rounding).
  const std::vector<float> scaled = nine(imageOf(3, 1, {2, 8, 16}), imageOf(3, 1, {4, 16, 32}));
  ASSERT_EQ(scaled.size(), 9u);
  EXPECT_FLOAT_EQ(scaled[4], std::log(2.0f));
  EXPECT_TRUE(std::isnan(scaled[6]) || scaled[6] < 1e-3f);
}

// Unequal sizes, and no valid ground-truth depth (holes, NaN, negatives, no pixel at all): the
// failure is returned, and what the caller asked to receive besides stays as it was.
TEST(ComputeMetrics, Failures) {
  struct Case {
    DepthImage gt, prediction;
    MetricsFailure failure;
  };
  const Case cases[] = {
      {DepthImage(3, 4, 1.0f), DepthImage(4, 3, 1.0f), MetricsFailure::WrongSize},
      {DepthImage(3, 4, 1.0f), DepthImage(3, 5, 1.0f), MetricsFailure::WrongSize},
      {DepthImage(3, 4, -1.0f), DepthImage(3, 4, 1.0f), MetricsFailure::NoValidGroundTruth},
      {imageOf(2, 1, {kNaN, -0.5f}), DepthImage(2, 1, 1.0f), MetricsFailure::NoValidGroundTruth},
      {DepthImage(0, 0, 1.0f), DepthImage(0, 0, 1.0f), MetricsFailure::NoValidGroundTruth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << &c - cases);
    ErrorVector errors;
    ExtraMetrics extra;
    extra.delta1 = 42.0;
    size_t pixels = 77;
    EXPECT_EQ(
        computeMetrics(c.gt, c.prediction, errors, &extra, ScoredDepths::NonNegative, &pixels),
        c.failure);
    EXPECT_EQ(extra.delta1, 42.0);
    EXPECT_EQ(pixels, 77u);
  }
  // Depths of 0 and +inf are scored under the run's rule but not under the package's: a ground
  // truth of nothing else has no valid depth there.
  ErrorVector errors;
  EXPECT_EQ(computeMetrics(imageOf(2, 1, {0.0f, INFINITY}), DepthImage(2, 1, 1.0f), errors),
            MetricsFailure::None);
  EXPECT_EQ(computeMetrics(imageOf(2, 1, {0.0f, INFINITY}), DepthImage(2, 1, 1.0f), errors, nullptr,
                           ScoredDepths::PositiveFinite),
            MetricsFailure::NoValidGroundTruth);
}

// The package's rule scores exactly the depths above 0 that are finite: the same bits as the
// run's rule on a ground truth whose other values were made holes, over as many pixels.
TEST(ComputeMetrics, PositiveFiniteRuleScoresOnlyThoseDepths) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> depth(0.01f, 90.0f);
  const float specials[] = {0.0f, -0.0f, INFINITY, -INFINITY, kNaN, -1.0f, -3.5f, 1e-30f};
  for (const auto& size : {std::make_pair(1, 9), std::make_pair(61, 37), std::make_pair(1216, 3)}) {
    const int w = size.first, h = size.second;
    std::vector<float> gt(static_cast<size_t>(w) * h), pred(gt.size()), holed(gt.size());
    size_t kept = 0;
    for (size_t k = 0; k < gt.size(); ++k) {
      gt[k] = k % 5 == 0 ? specials[(k / 5) % 8] : depth(rng);
      if (k == gt.size() / 2) gt[k] = 4.0f;  // at least one scored pixel
      pred[k] = depth(rng);
      const bool scored = gt[k] > 0.0f && std::isfinite(gt[k]);
      holed[k] = scored ? gt[k] : -1.0f;
      kept += scored ? 1 : 0;
    }
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    ErrorVector errors, expected;
    ExtraMetrics extra, expectedExtra;
    size_t pixels = 0, expectedPixels = 0;
    ASSERT_EQ(computeMetrics(imageOf(w, h, gt), imageOf(w, h, pred), errors, &extra,
                             ScoredDepths::PositiveFinite, &pixels),
              MetricsFailure::None);
    ASSERT_EQ(computeMetrics(imageOf(w, h, holed), imageOf(w, h, pred), expected, &expectedExtra,
                             ScoredDepths::NonNegative, &expectedPixels),
              MetricsFailure::None);
    EXPECT_TRUE(sameBits(std::vector<float>(errors.begin(), errors.end()),
                         std::vector<float>(expected.begin(), expected.end())));
    EXPECT_TRUE(sameBits(std::vector<float>(errors.begin(), errors.end()),
                         model::depthError(holed, pred, w, h)));
    EXPECT_EQ(std::memcmp(&extra, &expectedExtra, sizeof extra), 0);
    EXPECT_EQ(pixels, kept);
    EXPECT_EQ(expectedPixels, kept);
  }
}

// Every slot a finite number, so that a bit-for-bit comparison can fail in each of them.
bool allFinite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Depth maps as files give them, with holes in the ground truth and a prediction error that
// grows with depth, so that every slot sees rounding. The prediction has holes only where the
// ground truth has none, so that no slot is NaN; one more case puts holes at scored pixels.
TEST(ComputeMetrics, MatchTheModelBitForBit) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(1, 65535);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Widths off the four-lane steps; the dense ones need several strips of columns, and in the
  // tall ones a single column is more than a strip holds.
  struct Size {
    int w, h;
    double valid;
  };
  const Size sizes[] = {{1, 1, 0.2},     {1, 7, 0.2},     {7, 1, 0.2},      {2, 3, 0.2},
                        {33, 17, 0.2},   {128, 128, 0.2}, {1216, 352, 0.2}, {2, 4065, 0.2},
                        {17, 4096, 0.2}, {19, 4100, 0.2}, {1216, 352, 0.9}, {3, 150000, 1.0}};
  for (const auto& size : sizes) {
    const int w = size.w, h = size.h;
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<float> gt(n), pred(n);
    for (size_t k = 0; k < n; ++k) {
      gt[k] = unit(rng) >= size.valid ? -1.0f
                                      : model::sampleToDepth(static_cast<uint16_t>(sample(rng)));
      if (k == n / 2) gt[k] = 5.0f;  // at least one valid pixel
      if (k == n - 1) gt[k] = 7.0f;  // and one in the last row and column
      pred[k] = gt[k] < 0 && unit(rng) < 0.05
                    ? -1.0f
                    : model::sampleToDepth(static_cast<uint16_t>(sample(rng)));
    }
    const std::vector<float> expected = model::depthError(gt, pred, w, h);
    EXPECT_TRUE(allFinite(expected)) << w << " x " << h;
    EXPECT_TRUE(sameBits(nine(imageOf(w, h, gt), imageOf(w, h, pred)), expected))
        << w << " x " << h;
    if (w == 1216) {  // holes at scored pixels: the three log slots turn NaN, the others not
      for (size_t k = 0; k < n; k += 97) pred[k] = -1.0f;
      const std::vector<float> withHoles = model::depthError(gt, pred, w, h);
      EXPECT_TRUE(std::isnan(withHoles[4]) && std::isnan(withHoles[5]) && std::isnan(withHoles[6]));
      EXPECT_TRUE(std::isfinite(withHoles[0]));
      EXPECT_TRUE(sameBits(nine(imageOf(w, h, gt), imageOf(w, h, pred)), withHoles));
    }
  }
}

// Depths off the 1/256 grid and beyond the 16-bit range, as a caller other than the file loader
// may hand over: compared by value, every slot a number.
TEST(ComputeMetrics, MatchTheModelOffTheSampleGrid) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> depth(0.001f, 400.0f);
  const float specials[] = {1e-3f, 65536.0f, 255.99609375f, 3.0e4f, 0.1f};
  const int w = 61, h = 37;
  std::vector<float> gt(w * h), pred(w * h);
  for (size_t k = 0; k < gt.size(); ++k) {
    gt[k] = k % 3 == 0 ? -1.0f : k % 11 == 0 ? specials[k % 5] : depth(rng);
    pred[k] = k % 7 == 0 ? specials[(k / 7) % 5] : depth(rng);
  }
  const std::vector<float> expected = model::depthError(gt, pred, w, h);
  EXPECT_TRUE(allFinite(expected));
  EXPECT_TRUE(sameBits(nine(imageOf(w, h, gt), imageOf(w, h, pred)), expected));
}

// Zero, negative, NaN and extreme depths: NaN and infinite slots must come out as the model's,
// sign of the NaN included (it decides between "nan" and "-nan" in print).
TEST(ComputeMetrics, MatchTheModelOnSpecialDepths) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> depth(-2.0f, 400.0f);
  const float specials[] = {0.0f, -0.0f, 1e-30f, 65536.0f, 255.99609375f, kNaN, -1.0f, 1e30f};
  const int w = 61, h = 37;
  std::vector<float> gt(w * h), pred(w * h);
  for (size_t k = 0; k < gt.size(); ++k) {
    gt[k] = k % 11 == 0 ? specials[k % 8] : depth(rng);
    pred[k] = k % 7 == 0 ? specials[(k / 7) % 8] : depth(rng);
  }
  EXPECT_TRUE(
      sameBits(nine(imageOf(w, h, gt), imageOf(w, h, pred)), model::depthError(gt, pred, w, h)));
  // Two NaN terms of opposite signs meet in "abs relative" and "squared relative" (0 / 0 gives
  // the negative one, a NaN prediction the positive one): the later term's NaN is kept.
  const std::vector<float> columns[][2] = {{{0.0f, 1.0f}, {0.0f, kNaN}},
                                           {{1.0f, 0.0f}, {kNaN, 0.0f}},
                                           {{0.0f, 1.0f, 0.0f}, {0.0f, kNaN, 0.0f}}};
  for (const auto& c : columns) {
    const int rows = static_cast<int>(c[0].size());
    EXPECT_TRUE(sameBits(nine(imageOf(1, rows, c[0]), imageOf(1, rows, c[1])),
                         model::depthError(c[0], c[1], 1, rows)));
  }
}

// ---------------------------------------------------------------- column statistics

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
      EXPECT_TRUE(sameBits(std::vector<float>(errors.begin(), errors.end()), expected))
          << "seed " << seed << " scale " << scale;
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
