// Tests of the command line's pure stages: the name filter, the lines that end a run at a failing
// pair, and the nine metrics it prints (bit for bit against the independent model).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "file_system.h"
#include "fixtures.h"
#include "reference_model.h"
#include "run_texts.h"

using namespace grendlock;

namespace {

using fixtures::imageOf;
using fixtures::kNaN;
using fixtures::metricsOf;
using fixtures::sameBits;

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
  EXPECT_TRUE(sameBits(metricsOf(imageOf(3, 1, {2, -1, 4}), imageOf(3, 1, {2, 77, 4})), zeros));
  EXPECT_TRUE(sameBits(metricsOf(imageOf(3, 1, {2, -1, 4}), imageOf(3, 1, {2, -1, 4})), zeros));

  // One valid pixel: mae = rmse = |g - p| and scale invariant log exactly 0.
  const ErrorVector one = metricsOf(imageOf(2, 1, {4.0f, -1.0f}), imageOf(2, 1, {5.0f, 1.0f}));
  EXPECT_EQ(one[0], 1.0f);
  EXPECT_EQ(one[1], 1.0f);
  EXPECT_EQ(one[6], 0.0f);
  EXPECT_FLOAT_EQ(one[2], 0.05f);
  EXPECT_FLOAT_EQ(one[4], std::log(1.25f));
  EXPECT_FLOAT_EQ(one[7], 0.25f);
  EXPECT_FLOAT_EQ(one[8], 0.0625f);

  // A hole left open enters as -1.0: the log slots turn NaN, the others take it as a depth.
  const ErrorVector hole = metricsOf(imageOf(1, 1, {3.0f}), imageOf(1, 1, {-1.0f}));
  EXPECT_EQ(hole[0], 4.0f);
  // ... a NaN without sign, so that it prints as "nan", never "-nan".
  for (int k : {4, 5, 6}) EXPECT_TRUE(std::isnan(hole[k]) && !std::signbit(hole[k])) << k;
  EXPECT_FLOAT_EQ(hole[2], 4.0f / 3.0f);

  // A constant factor: log mae is |ln k|, scale invariant log near 0 (or NaN by rounding).
  const ErrorVector scaled = metricsOf(imageOf(3, 1, {2, 8, 16}), imageOf(3, 1, {4, 16, 32}));
  EXPECT_FLOAT_EQ(scaled[4], std::log(2.0f));
  EXPECT_TRUE(std::isnan(scaled[6]) || scaled[6] < 1e-3f);
}

// The metrics' two failures, each with the lines that end the run at such a pair; the other
// failures of a pair end it as an unreadable file.
TEST(DepthError, FailuresAndTheLinesThatReportThem) {
  const std::string unreadable = "ERROR: Couldn't read: a.b.png";
  const std::vector<std::string> size = {"ERROR: Wrong file size!", unreadable};
  const std::vector<std::string> defect = {
      "ERROR: Ground truth defect => Please write me an email!", unreadable};
  struct Case {
    DepthImage gt, prediction;
    MetricsFailure failure;
  };
  Case cases[] = {
      {DepthImage(3, 4, 1.0f), DepthImage(4, 3, 1.0f), MetricsFailure::WrongSize},
      {DepthImage(3, 4, 1.0f), DepthImage(3, 5, 1.0f), MetricsFailure::WrongSize},
      {DepthImage(3, 4, -1.0f), DepthImage(3, 4, 1.0f), MetricsFailure::NoValidGroundTruth},
      {imageOf(2, 1, {kNaN, -0.5f}), DepthImage(2, 1, 1.0f), MetricsFailure::NoValidGroundTruth},
      {DepthImage(0, 0, 1.0f), DepthImage(0, 0, 1.0f), MetricsFailure::NoValidGroundTruth},
  };
  for (const auto& c : cases) {
    ErrorVector errors;
    errors.fill(1.0f);
    EXPECT_EQ(computeMetrics(c.gt, c.prediction, errors), c.failure);
    for (const float value : errors) EXPECT_TRUE(std::isnan(value));
  }
  EXPECT_EQ(pairFailureLines(PairFailure::WrongSize, "a.b", 3, 4), size);
  EXPECT_EQ(pairFailureLines(PairFailure::NoValidGroundTruth, "a.b", 3, 4), defect);
  EXPECT_EQ(pairFailureLines(PairFailure::PredictionFormat, "a.b", 3, 4),
            std::vector<std::string>{"ERROR: Input must be png, 1 channel, 16 bit, 3 x 4px"});
  for (const PairFailure failure : {PairFailure::GroundTruthUnreadable,
                                    PairFailure::PredictionUnreadable, PairFailure::OutOfMemory})
    EXPECT_EQ(pairFailureLines(failure, "a.b", 3, 4), std::vector<std::string>{unreadable});
}

// Every slot a finite number, so that a bit-for-bit comparison can fail in each of them.
bool allFinite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Depth maps as files give them, with holes in the ground truth and a prediction error that
// grows with depth, so that every slot sees rounding. The prediction has holes only where the
// ground truth has none, so that no slot is NaN; one more case puts holes at scored pixels.
TEST(DepthError, MatchesTheModelBitForBit) {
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
    EXPECT_TRUE(sameBits(metricsOf(imageOf(w, h, gt), imageOf(w, h, pred)), expected))
        << w << " x " << h;
    if (w == 1216) {  // holes at scored pixels: the three log slots turn NaN, the others not
      for (size_t k = 0; k < n; k += 97) pred[k] = -1.0f;
      const std::vector<float> withHoles = model::depthError(gt, pred, w, h);
      EXPECT_TRUE(std::isnan(withHoles[4]) && std::isnan(withHoles[5]) && std::isnan(withHoles[6]));
      EXPECT_TRUE(std::isfinite(withHoles[0]));
      EXPECT_TRUE(sameBits(metricsOf(imageOf(w, h, gt), imageOf(w, h, pred)), withHoles));
    }
  }
}

// Depths off the 1/256 grid and beyond the 16-bit range, as a caller other than the file loader
// may hand over: compared by value, every slot a number.
TEST(DepthError, MatchesTheModelOffTheSampleGrid) {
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
  EXPECT_TRUE(sameBits(metricsOf(imageOf(w, h, gt), imageOf(w, h, pred)), expected));
}

// Zero, negative, NaN and extreme depths: NaN and infinite slots must come out as the model's,
// sign of the NaN included (it decides between "nan" and "-nan" in print).
TEST(DepthError, MatchesTheModelOnSpecialDepths) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> depth(-2.0f, 400.0f);
  const float specials[] = {0.0f, -0.0f, 1e-30f, 65536.0f, 255.99609375f, kNaN, -1.0f, 1e30f};
  const int w = 61, h = 37;
  std::vector<float> gt(w * h), pred(w * h);
  for (size_t k = 0; k < gt.size(); ++k) {
    gt[k] = k % 11 == 0 ? specials[k % 8] : depth(rng);
    pred[k] = k % 7 == 0 ? specials[(k / 7) % 8] : depth(rng);
  }
  EXPECT_TRUE(sameBits(metricsOf(imageOf(w, h, gt), imageOf(w, h, pred)),
                       model::depthError(gt, pred, w, h)));
  // Two NaN terms of opposite signs meet in "abs relative" and "squared relative" (0 / 0 gives
  // the negative one, a NaN prediction the positive one): the later term's NaN is kept.
  const std::vector<float> columns[][2] = {{{0.0f, 1.0f}, {0.0f, kNaN}},
                                           {{1.0f, 0.0f}, {kNaN, 0.0f}},
                                           {{0.0f, 1.0f, 0.0f}, {0.0f, kNaN, 0.0f}}};
  for (const auto& c : columns) {
    const int rows = static_cast<int>(c[0].size());
    EXPECT_TRUE(sameBits(metricsOf(imageOf(1, rows, c[0]), imageOf(1, rows, c[1])),
                         model::depthError(c[0], c[1], 1, rows)));
  }
}

}  // namespace
