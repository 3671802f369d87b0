// Tests of scoring strided arrays: the file route's numbers, in place or converted, and a batch
// on threads that gives every pair's own bits.
#include "array_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "fixtures.h"

using namespace grendlock;

namespace {

using fixtures::sameBits;

// Scores float arrays and compares, bit for bit, routes that must agree: a ground truth read in
// place against a converted one, arrays against depth images, and a batch against single calls.
// The arrays are views into the tests' vectors, made without copying, so a vector must stay alive
// and keep its storage while its view is used. A row stride of 0 asks for packed rows; any other
// is in bytes and lets rows end in a gap.
StridedArray floats(const std::vector<float>& values, int64_t rows, int64_t columns,
                    int64_t rowStride = 0) {
  StridedArray a;
  a.data = values.data();
  a.type = ElementType::Float32;
  a.rows = rows;
  a.columns = columns;
  a.columnStride = sizeof(float);
  a.rowStride = rowStride != 0 ? rowStride : columns * static_cast<int64_t>(sizeof(float));
  return a;
}

// Comparing bits lets equal NaNs match, which == would not, and tells 0 from -0. The local arrays
// leave no padding to compare.
bool sameExtra(const ExtraMetrics& a, const ExtraMetrics& b) {
  const double x[] = {a.delta1, a.delta2, a.delta3, a.log10Mae, a.sqRel};
  const double y[] = {b.delta1, b.delta2, b.delta3, b.log10Mae, b.sqRel};
  return std::memcmp(x, y, sizeof x) == 0;
}

// A sparse ground truth and a noisy prediction with holes, w x h, as floats.
void makePair(std::mt19937& rng, int w, int h, std::vector<float>& gt, std::vector<float>& pred) {
  std::uniform_real_distribution<float> depth(0.5f, 80.0f), unit(0.0f, 1.0f);
  gt.resize(static_cast<size_t>(w * h));
  pred.resize(gt.size());
  for (size_t i = 0; i < gt.size(); ++i) {
    // About 60% of the ground truth and 10% of the prediction are holes, marked by 0 in one and
    // NaN in the other.
    gt[i] = unit(rng) < 0.6f ? 0.0f : depth(rng);
    pred[i] = unit(rng) < 0.1f ? NAN : depth(rng);
  }
}

TEST(ArrayPairs, GroundTruthInPlaceOrConvertedGivesTheSameBits) {
  std::mt19937 rng(4);
  std::vector<float> gt, pred;
  makePair(rng, 23, 9, gt, pred);
  const float markers[] = {0.0f, -0.0f, NAN, -INFINITY, INFINITY, -3.0f};
  // Puts one marker of each kind at indices 0, 7, 14, 21, 28 and 35; both routes must treat them
  // alike.
  for (size_t i = 0; i < 6; ++i) gt[i * 7] = markers[i];
  // The same ground truth with a gap after every row: converted, not read in place.
  std::vector<float> gapped;
  for (int v = 0; v < 9; ++v) {
    gapped.insert(gapped.end(), gt.begin() + v * 23, gt.begin() + (v + 1) * 23);
    // The filler is a plausible depth, so a reader that ignored the row stride would score it and
    // change the errors.
    gapped.push_back(5.0f);
  }
  // Makes sure the two arrays really take different routes; otherwise the comparison would prove
  // nothing.
  ASSERT_TRUE(readableInPlace(floats(gt, 9, 23)));
  ASSERT_FALSE(readableInPlace(floats(gapped, 9, 23, 24 * sizeof(float))));
  const ArrayPairScore inPlace =
      scoreArrayPair(floats(gt, 9, 23), floats(pred, 9, 23), false, true);
  const ArrayPairScore converted =
      scoreArrayPair(floats(gapped, 9, 23, 24 * sizeof(float)), floats(pred, 9, 23), false, true);
  ASSERT_EQ(inPlace.failure, MetricsFailure::None);
  EXPECT_TRUE(sameBits(inPlace.errors, converted.errors));
  EXPECT_TRUE(sameExtra(inPlace.extra, converted.extra));
  // The file route: the same depths as images, scored as the run scores them.
  DepthImage g = fixtures::imageOf(23, 9, gt), p = fixtures::imageOf(23, 9, pred);
  for (size_t i = 0; i < gt.size(); ++i) {
    // The negated test also catches NaN, for which both comparisons are false; `<= 0 || >=
    // INFINITY` would let it through.
    if (!(g.data()[i] > 0.0f && g.data()[i] < INFINITY)) g.data()[i] = -1.0f;
    if (!(p.data()[i] > 0.0f && p.data()[i] < INFINITY)) p.data()[i] = -1.0f;
  }
  // Only the prediction is filled; holes in the ground truth stay, as they mark the pixels left
  // out of the score.
  p.fillHoles();
  ErrorVector errors;
  ExtraMetrics extra;
  ASSERT_EQ(computeMetrics(g, p, errors, &extra), MetricsFailure::None);
  EXPECT_TRUE(sameBits(inPlace.errors, errors));
  EXPECT_TRUE(sameExtra(inPlace.extra, extra));
}

TEST(ArrayPairs, AProtocolRestrictsAGroundTruthThatCouldBeReadInPlace) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> depth(1.0f, 80.0f), noise(0.8f, 1.25f);
  std::vector<float> gt(40 * 60), pred(gt.size()), gapped;
  for (size_t i = 0; i < gt.size(); ++i) {
    gt[i] = depth(rng);
    pred[i] = gt[i] * noise(rng);
  }
  for (size_t v = 0; v < 40; ++v) {
    gapped.insert(gapped.end(), gt.begin() + v * 60, gt.begin() + (v + 1) * 60);
    gapped.push_back(5.0f);
  }
  const StridedArray packed = floats(gt, 40, 60), copied = floats(gapped, 40, 60, 61 * 4);
  ASSERT_TRUE(readableInPlace(packed));
  const ArrayPairScore plain = scoreArrayPair(packed, floats(pred, 40, 60), false, true);
  Protocol range, box;
  range.minDepth = 10.0f;
  range.maxDepth = 40.0f;
  box.crop = CropBox{0.5, 1, 0, 1};
  for (const Protocol* protocol : {&range, &box}) {
    const ArrayPairScore a = scoreArrayPair(packed, floats(pred, 40, 60), false, true, *protocol);
    const ArrayPairScore b = scoreArrayPair(copied, floats(pred, 40, 60), false, true, *protocol);
    ASSERT_EQ(a.failure, MetricsFailure::None);
    EXPECT_TRUE(sameBits(a.errors, b.errors));
    EXPECT_TRUE(sameExtra(a.extra, b.extra));
    // The restriction must change the errors, or two routes that both ignored the protocol would
    // pass the checks above.
    EXPECT_FALSE(sameBits(a.errors, plain.errors));
  }
}

TEST(ArrayPairs, GroundTruthHoleIsLookedForWhenTheSwapTestNeedsIt) {
  const std::vector<float> dense = {1, 2, 3, 4, 5, 6};
  const std::vector<float> holey = {1, 2, 3, 4, 0, 6};
  const std::vector<float> mostlyHoles = {0, 0, 0, 0, 7, NAN};
  struct Case {
    const std::vector<float>* gt;
    const std::vector<float>* pred;
    int64_t rowStride;  // 0: packed, read in place
    int expected;       // -1 not looked for
  };
  // The 9 is the gap after the first row: 16 bytes are four floats for three columns. No gap need
  // follow the last row.
  const std::vector<float> gappedDense = {1, 2, 3, 9, 4, 5, 6};
  // A full prediction leaves the packed ground truth unsearched. With five of six predicted pixels
  // missing it is searched, giving 0 for the dense one and 1 for the one with a hole.
  const Case cases[] = {
      {&dense, &dense, 0, -1},
      {&dense, &mostlyHoles, 0, 0},
      {&holey, &mostlyHoles, 0, 1},
      {&gappedDense, &dense, 16, 0},  // converted: always known
  };
  for (const Case& c : cases) {
    const ArrayPairScore score =
        scoreArrayPair(floats(*c.gt, 2, 3, c.rowStride), floats(*c.pred, 2, 3), false, false);
    const int known = score.groundTruthHasHole ? int(*score.groundTruthHasHole) : -1;
    EXPECT_EQ(known, c.expected);
  }
}

TEST(ArrayPairs, QuantizedPredictionIsCountedWhereTheGroundTruthIsScored) {
  const std::vector<float> gt = {1, 0, 2, 0, 3, 4};
  const std::vector<float> pred = {500, 600, 1, 700, 2, -5};
  const ArrayPairScore score = scoreArrayPair(floats(gt, 2, 3), floats(pred, 2, 3), true, false);
  EXPECT_EQ(score.prediction.quantizedDepths, 3u);  // 500, 1 and 2; -5 is a hole
  // Only 500 counts: 600 and 700 are above the grid too, but lie where the ground truth has holes.
  EXPECT_EQ(score.prediction.aboveGrid, 1u);
  EXPECT_EQ(score.prediction.negative, 1u);
  EXPECT_EQ(score.groundTruth.aboveGrid, 0u);
}

TEST(ArrayPairs, Failures) {
  const std::vector<float> none = {0, NAN, -1, 0};
  const std::vector<float> some = {1, 2, 3, 4};
  // Both have four elements, so the shapes must be compared, not just the element counts.
  EXPECT_EQ(scoreArrayPair(floats(some, 2, 2), floats(some, 1, 4), false, false).failure,
            MetricsFailure::WrongSize);
  const ArrayPairScore failed =
      scoreArrayPair(floats(none, 2, 2), floats(some, 2, 2), false, false);
  EXPECT_EQ(failed.failure, MetricsFailure::NoValidGroundTruth);
  for (float e : failed.errors) EXPECT_TRUE(std::isnan(e));
}

TEST(ArrayBatch, EveryWorkerCountGivesEachPairsOwnBits) {
  std::mt19937 rng(9);
  std::vector<std::vector<float>> gts(13), preds(13);
  std::vector<StridedArray> g, p;
  for (size_t i = 0; i < gts.size(); ++i) {
    // Widths run from 17 to 29, so pairs mixed up between workers would differ in size as well as
    // in values.
    makePair(rng, 17 + static_cast<int>(i), 5, gts[i], preds[i]);
    g.push_back(floats(gts[i], 5, 17 + static_cast<int64_t>(i)));
    p.push_back(floats(preds[i], 5, 17 + static_cast<int64_t>(i)));
  }
  // Filling overwrites the elements without moving the storage, so the view made above stays valid
  // and sees the zeros.
  std::fill(gts[4].begin(), gts[4].end(), 0.0f);  // a failure in the middle stays that pair's
  for (const bool quantize : {false, true}) {
    // 64 workers are more than the 13 pairs, which must neither fail nor score a pair wrongly.
    for (const unsigned workers : {1u, 2u, 5u, 64u}) {
      const std::vector<ArrayPairScore> scores = scoreArrayPairs(g, p, quantize, true, workers);
      ASSERT_EQ(scores.size(), g.size());
      for (size_t i = 0; i < g.size(); ++i) {
        const ArrayPairScore one = scoreArrayPair(g[i], p[i], quantize, true);
        EXPECT_EQ(scores[i].failure, one.failure);
        EXPECT_TRUE(sameBits(scores[i].errors, one.errors)) << i << " " << workers;
        EXPECT_TRUE(sameExtra(scores[i].extra, one.extra));
        EXPECT_EQ(scores[i].prediction.holes, one.prediction.holes);
      }
      EXPECT_EQ(scores[4].failure, MetricsFailure::NoValidGroundTruth);
    }
  }
  EXPECT_TRUE(scoreArrayPairs({}, {}, false, true, 8).empty());
}

TEST(ArrayBatch, APairThatThrowsStopsTheBatchAndIsRethrown) {
  const std::vector<float> some = {1, 2, 3, 4};
  // All 40 views share one small buffer, which is fine as scoring only reads it.
  std::vector<StridedArray> g(40, floats(some, 2, 2)), p(40, floats(some, 2, 2));
  const float one = 1.0f;
  StridedArray huge;  // one float seen 2^31 x 2^31 times
  huge.data = &one;
  huge.rows = huge.columns = int64_t{1} << 31;
  // The refused pair sits among good ones, so the failure comes with work before and after it.
  g[17] = p[17] = huge;
  // An exception leaving a thread's own function would end the process, so with several workers it
  // has to be carried back to the caller.
  for (const unsigned workers : {1u, 4u})
    EXPECT_THROW(scoreArrayPairs(g, p, false, false, workers), std::invalid_argument);
}

}  // namespace
