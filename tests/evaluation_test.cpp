// Tests of one pair's evaluation from files: its counts of scored pixels and prediction holes, and
// the published tables' protocol applied to it.
#include "evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "directory_evaluation.h"
#include "fixtures.h"
#include "protocol.h"

using namespace grendlock;

namespace {

using fixtures::depths;
using fixtures::imageOf;
using fixtures::sameBits;
using fixtures::TempDir;
using fixtures::writeGray16;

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

// A pair of files: samples of 0 are holes.
struct PairFiles {
  TempDir dir;
  std::string gt = dir / "gt.png";
  std::string pred = dir / "pred.png";
};

TEST(EvaluatePair, CountsScoredPixelsAndTheirPredictionHoles) {
  const std::vector<uint16_t> gt = {0,   512, 512, 0,   0,  //
                                    768, 0,   256, 256, 0,  //
                                    0,   0,   0,   0,   300};
  const std::vector<uint16_t> pred = {0, 0,   600, 600, 0,   // a hole where scored, one not
                                      0, 700, 0,   700, 0,   // two scored holes
                                      0, 0,   0,   0,   0};  // a row of holes, one scored
  for (bool interlaced : {false, true})
    for (bool keep : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "interlaced " << interlaced << ", kept " << keep);
      PairFiles files;
      writeGray16(files.gt, 5, 3, gt);
      writeGray16(files.pred, 5, 3, pred, interlaced);
      PairResult result;
      evaluatePair(files.gt, files.pred, result, keep);
      ASSERT_EQ(result.failure, PairFailure::None) << result.reason;
      EXPECT_EQ(result.pixels, 6u);
      EXPECT_EQ(result.predictionHoles, 4u);
      // With the protocol the holes count only where the ground truth is kept: rows [0, 2) and
      // columns [0, 2) hold 2.0 and 3.0, and only 2.0 lies below 2.2.
      Protocol protocol;
      protocol.maxDepth = 2.2f;
      protocol.crop = CropBox{0.0, 0.7, 0.0, 0.4};
      PairResult restricted;
      evaluatePair(files.gt, files.pred, restricted, keep, nullptr, protocol);
      ASSERT_EQ(restricted.failure, PairFailure::None) << restricted.reason;
      EXPECT_EQ(restricted.pixels, 1u);
      EXPECT_EQ(restricted.predictionHoles, 1u);
      EXPECT_TRUE(sameBits(depths(*restricted.groundTruth),
                           {X, 2.0f, X, X, X, X, X, X, X, X, X, X, X, X, X}));
      // The prediction's hole there took 600 / 256 from the filling, then the clamp's 2.2.
      EXPECT_EQ(restricted.interpolated->data()[1], 2.2f);
      EXPECT_EQ(restricted.interpolated->data()[2], 2.2f);
    }
}

TEST(EvaluateDirectories, CarriesEveryScoredPairsCountsAndProtocol) {
  TempDir dir;
  fixtures::makeDir(dir / "gt");
  fixtures::makeDir(dir / "pred");
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> sample(1, 20000);
  std::bernoulli_distribution hole(0.2);
  const int w = 23, h = 11;
  for (int k = 0; k < 6; ++k) {
    std::vector<uint16_t> g(w * h), p(w * h);
    for (auto& s : g) s = hole(rng) || hole(rng) ? 0 : static_cast<uint16_t>(sample(rng));
    for (auto& s : p) s = hole(rng) ? 0 : static_cast<uint16_t>(sample(rng));
    const std::string name = std::to_string(k) + ".png";
    writeGray16(dir / "gt/" + name, w, h, g);
    writeGray16(dir / "pred/" + name, w, h, k == 3 ? std::vector<uint16_t>(w * h, 0) : p);
  }
  fixtures::writeFile(dir / "pred/2.png", "no png");  // left out of the table
  EvaluationOptions options;
  options.stopAtFirstFailure = false;
  options.workers = 3;
  options.protocol.minDepth = 10.0f;
  options.protocol.crop = kEigenCrop;
  DirectoryEvaluation run;
  evaluateDirectories(dir / "gt", dir / "pred", options, run);
  ASSERT_EQ(run.failure, DirectoryFailure::None);
  ASSERT_EQ(run.scored, (std::vector<size_t>{0, 1, 3, 4, 5}));
  ASSERT_EQ(run.pixels.size(), 5u);
  ASSERT_EQ(run.predictionHoles.size(), 5u);
  for (size_t r = 0; r < run.scored.size(); ++r) {
    const std::string name = std::to_string(run.scored[r]) + ".png";
    PairResult pair;
    evaluatePair(dir / "gt/" + name, dir / "pred/" + name, pair, false, nullptr, options.protocol);
    EXPECT_EQ(run.pixels[r], pair.pixels) << name;
    EXPECT_EQ(run.predictionHoles[r], pair.predictionHoles) << name;
    EXPECT_TRUE(sameBits(run.table[r], pair.errors)) << name;
  }
  EXPECT_EQ(run.predictionHoles[2], run.pixels[2]);  // every scored pixel a hole
}

}  // namespace
