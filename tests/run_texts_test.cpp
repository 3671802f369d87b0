// Tests of the command line's texts: the lines that end a run at a failing pair, after the
// metrics' failure that leads to them.
#include "run_texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures.h"
#include "metrics.h"

using namespace grendlock;

namespace {

using fixtures::imageOf;
using fixtures::kNaN;

// Runs computeMetrics on image pairs that cannot be scored and checks the returned failure and the
// error vector. It then checks the exact lines pairFailureLines gives for each failure listed
// here. The two halves share no data, since the second passes its own PairFailure values.
TEST(RunTexts, MetricsFailuresAndTheLinesThatEndTheRun) {
  const std::string unreadable = "ERROR: Couldn't read: a.b.png";
  const std::vector<std::string> size = {"ERROR: Wrong file size!", unreadable};
  const std::vector<std::string> defect = {
      "ERROR: Ground truth defect => Please write me an email!", unreadable};
  struct Case {
    DepthImage gt, prediction;
    MetricsFailure failure;
  };
  // The first pair holds 12 pixels on both sides, so comparing pixel counts alone would miss the
  // mismatch. Negative and NaN depths count as invalid ground truth, and two 0 x 0 images agree in
  // size but have no valid pixel.
  Case cases[] = {
      {DepthImage(3, 4, 1.0f), DepthImage(4, 3, 1.0f), MetricsFailure::WrongSize},
      {DepthImage(3, 4, 1.0f), DepthImage(3, 5, 1.0f), MetricsFailure::WrongSize},
      {DepthImage(3, 4, -1.0f), DepthImage(3, 4, 1.0f), MetricsFailure::NoValidGroundTruth},
      {imageOf(2, 1, {kNaN, -0.5f}), DepthImage(2, 1, 1.0f), MetricsFailure::NoValidGroundTruth},
      {DepthImage(0, 0, 1.0f), DepthImage(0, 0, 1.0f), MetricsFailure::NoValidGroundTruth},
  };
  for (const auto& c : cases) {
    ErrorVector errors;
    // Starting from 1.0 proves that the NaNs checked below were written by computeMetrics.
    errors.fill(1.0f);
    EXPECT_EQ(computeMetrics(c.gt, c.prediction, errors), c.failure);
    for (const float value : errors) EXPECT_TRUE(std::isnan(value));
  }
  EXPECT_EQ(pairFailureLines(PairFailure::WrongSize, "a.b", 3, 4), size);
  EXPECT_EQ(pairFailureLines(PairFailure::NoValidGroundTruth, "a.b", 3, 4), defect);
  // Only this expected text contains the 3 and 4 passed in.
  EXPECT_EQ(pairFailureLines(PairFailure::PredictionFormat, "a.b", 3, 4),
            std::vector<std::string>{"ERROR: Input must be png, 1 channel, 16 bit, 3 x 4px"});
  for (const PairFailure failure : {PairFailure::GroundTruthUnreadable,
                                    PairFailure::PredictionUnreadable, PairFailure::OutOfMemory})
    EXPECT_EQ(pairFailureLines(failure, "a.b", 3, 4), std::vector<std::string>{unreadable});
}

}  // namespace
