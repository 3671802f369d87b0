// Tests of the run's pure stages: the name filter, the nine metrics (bit for bit against the
// independent model) and the column statistics.
#include "grendlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "reference_model.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

DepthImage imageOf(int32_t w, int32_t h, const std::vector<float>& values) {
  DepthImage image(w, h, 0.0f);
  std::copy(values.begin(), values.end(), image.data);
  return image;
}

int selects(const char* name) {
  struct dirent entry {};
  std::strncpy(entry.d_name, name, sizeof entry.d_name - 1);
  return png_select(&entry);
}

TEST(PngSelect, ExtensionMustBeExactlyDotPng) {
  for (const char* name : {"a.png", "c.tar.png", ".png", "d.png", "0001.png", "a b;$(x).png"})
    EXPECT_EQ(selects(name), 1) << name;
  for (const char* name :
       {".", "..", "png", "c.PNG", "c.png.bak", "c.png~", "a.pn", "a.pngx", "a_png", ""})
    EXPECT_EQ(selects(name), 0) << name;
}

// ---------------------------------------------------------------- metrics

TEST(DepthError, KnownValues) {
  // Equal where the ground truth is valid: nine zeros, whatever lies under the holes.
  const std::vector<float> zeros(9, 0.0f);
  EXPECT_TRUE(sameBits(depthError(imageOf(3, 1, {2, -1, 4}), imageOf(3, 1, {2, 77, 4})), zeros));
  EXPECT_TRUE(sameBits(depthError(imageOf(3, 1, {2, -1, 4}), imageOf(3, 1, {2, -1, 4})), zeros));

  // One valid pixel: mae = rmse = |g - p| and scale invariant log exactly 0.
  const ErrorVector one = depthError(imageOf(2, 1, {4.0f, -1.0f}), imageOf(2, 1, {5.0f, 1.0f}));
  EXPECT_EQ(one[0], 1.0f);
  EXPECT_EQ(one[1], 1.0f);
  EXPECT_EQ(one[6], 0.0f);
  EXPECT_FLOAT_EQ(one[2], 0.05f);
  EXPECT_FLOAT_EQ(one[4], std::log(1.25f));
  EXPECT_FLOAT_EQ(one[7], 0.25f);
  EXPECT_FLOAT_EQ(one[8], 0.0625f);

  // A hole left open enters as -1.0: the log slots turn NaN, the others take it as a depth.
  const ErrorVector hole = depthError(imageOf(1, 1, {3.0f}), imageOf(1, 1, {-1.0f}));
  EXPECT_EQ(hole[0], 4.0f);
  // ... a NaN without sign, so that it prints as "nan", never "-nan".
  for (int k : {4, 5, 6}) EXPECT_TRUE(std::isnan(hole[k]) && !std::signbit(hole[k])) << k;
  EXPECT_FLOAT_EQ(hole[2], 4.0f / 3.0f);

  // A constant factor: log mae is |ln k|, scale invariant log near 0 (or NaN by rounding).
  const ErrorVector scaled = depthError(imageOf(3, 1, {2, 8, 16}), imageOf(3, 1, {4, 16, 32}));
  EXPECT_FLOAT_EQ(scaled[4], std::log(2.0f));
  EXPECT_TRUE(std::isnan(scaled[6]) || scaled[6] < 1e-3f);
}

TEST(DepthError, FailuresPrintAndThrowOne) {
  struct Case {
    DepthImage gt, prediction;
    const char* message;
  };
  const char* size = "ERROR: Wrong file size!\n";
  const char* defect = "ERROR: Ground truth defect => Please write me an email!\n";
  Case cases[] = {
      {DepthImage(3, 4, 1.0f), DepthImage(4, 3, 1.0f), size},
      {DepthImage(3, 4, 1.0f), DepthImage(3, 5, 1.0f), size},
      {DepthImage(3, 4, -1.0f), DepthImage(3, 4, 1.0f), defect},
      {imageOf(2, 1, {kNaN, -0.5f}), DepthImage(2, 1, 1.0f), defect},
      {DepthImage(0, 0, 1.0f), DepthImage(0, 0, 1.0f), defect},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    int thrown = 0;
    try {
      depthError(c.gt, c.prediction);
    } catch (int value) {
      thrown = value;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(thrown, 1);
  }
}

// Depth maps as files give them, with holes in the ground truth and a prediction error that
// grows with depth, so that every slot sees rounding.
TEST(DepthError, MatchesTheModelBitForBit) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(1, 65535);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Widths off the four-lane steps; the dense ones need several strips of columns, and in the
  // tall one a single column is more than a strip holds.
  struct Size {
    int w, h;
    double valid;
  };
  const Size sizes[] = {{1, 1, 0.2},      {1, 7, 0.2},     {7, 1, 0.2},      {2, 3, 0.2},
                        {33, 17, 0.2},    {128, 128, 0.2}, {1216, 352, 0.2}, {19, 4100, 0.2},
                        {1216, 352, 0.9}, {3, 150000, 1.0}};
  for (const auto& size : sizes) {
    const int w = size.w, h = size.h;
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<float> gt(n), pred(n);
    for (size_t k = 0; k < n; ++k) {
      gt[k] = unit(rng) >= size.valid ? -1.0f
                                      : model::sampleToDepth(static_cast<uint16_t>(sample(rng)));
      pred[k] = unit(rng) < 0.01 ? -1.0f : model::sampleToDepth(static_cast<uint16_t>(sample(rng)));
    }
    gt[n / 2] = 5.0f;  // at least one valid pixel
    const ErrorVector real = depthError(imageOf(w, h, gt), imageOf(w, h, pred));
    EXPECT_TRUE(sameBits(real, model::depthError(gt, pred, w, h))) << w << " x " << h;
  }
}

// Depths off the 1/256 grid, beyond the 16-bit range, zero, negative or NaN, as a caller other
// than the file loader may hand over.
TEST(DepthError, MatchesTheModelOffTheSampleGrid) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> depth(-2.0f, 400.0f);
  const float specials[] = {0.0f, -0.0f, 1e-30f, 65536.0f, 255.99609375f, kNaN, -1.0f, 1e30f};
  const int w = 61, h = 37;
  std::vector<float> gt(w * h), pred(w * h);
  for (size_t k = 0; k < gt.size(); ++k) {
    gt[k] = k % 11 == 0 ? specials[k % 8] : depth(rng);
    pred[k] = k % 7 == 0 ? specials[(k / 7) % 8] : depth(rng);
  }
  EXPECT_TRUE(sameBits(depthError(imageOf(w, h, gt), imageOf(w, h, pred)),
                       model::depthError(gt, pred, w, h)));
  // Two NaN terms of opposite signs meet in "abs relative" and "squared relative" (0 / 0 gives
  // the negative one, a NaN prediction the positive one): the later term's NaN is kept.
  const std::vector<float> columns[][2] = {{{0.0f, 1.0f}, {0.0f, kNaN}},
                                           {{1.0f, 0.0f}, {kNaN, 0.0f}},
                                           {{0.0f, 1.0f, 0.0f}, {0.0f, kNaN, 0.0f}}};
  for (const auto& c : columns) {
    const int rows = static_cast<int>(c[0].size());
    EXPECT_TRUE(sameBits(depthError(imageOf(1, rows, c[0]), imageOf(1, rows, c[1])),
                         model::depthError(c[0], c[1], 1, rows)));
  }
}

// ---------------------------------------------------------------- statistics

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
  EXPECT_EQ(statWeightedMean({{3.0f, 0.5f}, {5.0f, 0.5f}}, 0, 1), 8.0f);  // exactly 1 divides
}

TEST(Statistics, MatchTheModel) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> value(-3.0f, 90.0f);
  ErrorTable table;
  for (int r = 0; r < 1000; ++r) {
    ErrorVector row(9);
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

}  // namespace
