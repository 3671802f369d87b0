// Tests of the column statistics of the error table, bit for bit against the independent model.
#include "metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fixtures.h"
#include "reference_model.h"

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
