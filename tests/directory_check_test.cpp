// Tests of the pre-flight check of two directories: pairing by position, the longer side's rest,
// its progress and cancelling, listing failures, and the check with the scores in one reading.
#include "directory_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"

using namespace grendlock;

namespace {

using fixtures::TempDir;

// The uppercase x.PNG does not count as a prediction, so three ground truths face one prediction:
// a.png forms the only pair, and b.png and c.png are looked at alone as the unpaired rest.
TEST(DirectoryCheck, PairsByPositionAndLooksAtTheLongerSidesRest) {
  TempDir dir;
  fixtures::makeDir(dir / "gt");
  fixtures::makeDir(dir / "pred");
  for (const char* name : {"a.png", "b.png", "c.png"})
    fixtures::writeFlat16(dir / "gt/" + name, 4, 4, 300);
  fixtures::writeFlat16(dir / "pred/a.png", 4, 4, 300);
  // Overwrites the valid c.png written above: the name still gets it listed, and only its content
  // makes it NotPng.
  fixtures::writeFile(dir / "gt/c.png", "nope");
  fixtures::writeFile(dir / "pred/x.PNG", "left out by the listing");
  EvaluationOptions options;
  options.workers = 3;
  size_t calls = 0, lastTotal = 0;
  options.progress = [&](size_t, size_t total) {
    ++calls;
    lastTotal = total;
    return true;
  };
  DirectoryCheck run;
  checkDirectories(dir / "gt", dir / "pred", options, run);
  EXPECT_EQ(run.failure, DirectoryFailure::None);
  ASSERT_EQ(run.pairs.size(), 1u);
  EXPECT_TRUE(run.pairs[0].statistics.measured);
  ASSERT_EQ(run.unpaired.size(), 2u);
  EXPECT_EQ(run.unpaired[0].problem, FileProblem::None);
  EXPECT_EQ(run.unpaired[1].problem, FileProblem::NotPng);
  EXPECT_EQ(run.predictionFiles, std::vector<std::string>{"a.png"});
  EXPECT_GE(calls, 1u);
  // The progress total counts the unpaired files too: one pair plus two files of the longer side
  // make 3.
  EXPECT_EQ(lastTotal, 3u);
  // Reuses the run that holds the first check's results, so the failure and the errno must replace
  // what was there.
  checkDirectories(dir / "none", dir / "pred", options, run);
  EXPECT_EQ(run.failure, DirectoryFailure::GroundTruthListing);
  EXPECT_EQ(run.listingError, ENOENT);
}

// The progress callback's false cancels the check, on one worker as on many.
TEST(DirectoryCheck, CancelledByTheProgressCallback) {
  TempDir dir;
  fixtures::makeDir(dir / "gt");
  fixtures::makeDir(dir / "pred");
  // All 40 pairs are sound and of equal size, so nothing but the callback's false can end the
  // check early.
  for (int i = 0; i < 40; ++i) {
    const std::string name = std::to_string(100 + i) + ".png";
    fixtures::writeFlat16(dir / "gt/" + name, 300, 200, 300);
    fixtures::writeFlat16(dir / "pred/" + name, 300, 200, 310);
  }
  for (const unsigned workers : {1u, 4u}) {
    EvaluationOptions options;
    options.workers = workers;
    options.progress = [](size_t, size_t) { return false; };
    DirectoryCheck run;
    checkDirectories(dir / "gt", dir / "pred", options, run);
    EXPECT_EQ(run.failure, DirectoryFailure::Cancelled) << workers;
  }
}

// Compares the object representation: a NaN equals a NaN of the same bits, which == would deny,
// and 0.0 differs from -0.0. Padding counts as well, so T must be a plain type whose bytes are all
// set the same way on both sides.
template <typename T>
bool sameBytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Flags and counts are compared by value, the computed results by their bytes. A field not listed
// here goes unchecked, so a new statistic has to be added by hand.
bool sameStatistics(const PairStatistics& a, const PairStatistics& b) {
  return a.measured == b.measured && a.pixels == b.pixels &&
         a.predictionValid == b.predictionValid && a.copied == b.copied &&
         sameBytes(a.fit, b.fit) && sameBytes(a.ratio, b.ratio) &&
         sameBytes(a.turnedFit, b.turnedFit) && sameBytes(a.logCorrelation, b.logCorrelation) &&
         sameBytes(a.predictionFar, b.predictionFar);
}

// Pair i's thumbnails in two checks, the same bytes where both kept them.
bool sameThumbnails(const DirectoryCheck& a, const DirectoryCheck& b, size_t i) {
  const int64_t x = a.thumbnailSlot[i], y = b.thumbnailSlot[i];
  // The sign tests must come first: a pair without a thumbnail has slot -1, which as a size_t
  // would index far outside the array. A thumbnail missing on either side therefore gives false,
  // not a skipped comparison.
  return x >= 0 && y >= 0 &&
         sameBytes(a.thumbnails[static_cast<size_t>(x)], b.thumbnails[static_cast<size_t>(y)]);
}

// Every pair scored from the images its check decoded, or read again where the check could not
// decode them, gives the rows, the profile and the check of the two passes it replaces.
TEST(DirectoryCheck, OneReadingGivesTheCheckAndTheRowsOfTwo) {
  TempDir dir;
  fixtures::makeDir(dir / "gt");
  fixtures::makeDir(dir / "pred");
  std::mt19937 rng(7);
  // Turns random depths into 16-bit samples, the inverse of sample / 256: a depth of 1.5 becomes
  // 384, and a negative depth, a hole, becomes 0. The generator is captured by reference, so each
  // call draws new values.
  const auto samples = [&](double holes) {
    std::vector<uint16_t> s;
    for (const float d : fixtures::randomDepths(rng, 40, 24, holes))
      s.push_back(d < 0 ? 0 : static_cast<uint16_t>(d * 256.0f));
    return s;
  };
  for (int i = 0; i < 9; ++i) {
    const std::string name = std::to_string(100 + i) + ".png";
    fixtures::writeGray16(dir / "gt/" + name, 40, 24, samples(0.7));
    fixtures::writeGray16(dir / "pred/" + name, 40, 24, samples(0.3), i == 4);
  }
  fixtures::writeFlat16(dir / "gt/101.png", 40, 24, 0);      // no valid depth
  fixtures::writeFlat16(dir / "pred/103.png", 40, 20, 300);  // another size
  // The first 90 bytes still hold the PNG signature and header chunk (8 + 25 bytes), so the file
  // starts as a proper PNG and breaks off later, unlike 107.png, which is no PNG from its first
  // byte.
  fixtures::writeFile(dir / "pred/105.png", fixtures::readFile(dir / "pred/105.png").substr(0, 90));
  fixtures::writeFile(dir / "gt/107.png", "nope");
  EvaluationOptions options;
  options.workers = 3;
  options.profileBinWidth = 20.0;
  DirectoryPairs pairs;
  DirectoryCheck fused;
  std::vector<PairRow> rows;
  std::optional<ErrorProfile> profile;
  // The order matters: the loop ends with stopAtFirstFailure false, and the same options go to
  // scorePairs below. Left at true, that pass could leave the rows after failing pair 1 unreached,
  // and they would not match the fused ones.
  for (const bool stop : {true, false}) {
    options.stopAtFirstFailure = stop;  // the one reading scores every pair all the same
    ASSERT_TRUE(
        checkAndScoreDirectories(dir / "gt", dir / "pred", options, pairs, fused, rows, &profile));
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_TRUE(rows[8].reached);
  }
  DirectoryCheck check;
  checkDirectories(dir / "gt", dir / "pred", options, check);
  std::vector<PairRow> expected;
  std::optional<ErrorProfile> expectedProfile;
  // The second of the two separate passes scores the paths that the fused call stored in pairs, so
  // both routes work on the same files in the same order.
  ASSERT_TRUE(scorePairs(pairs.groundTruthPaths, pairs.predictionPaths, options, expected,
                         &expectedProfile));
  ASSERT_EQ(fused.pairs.size(), check.pairs.size());
  EXPECT_EQ(fused.groundTruthFiles, check.groundTruthFiles);
  size_t failures = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const PairRow &a = rows[i], &b = expected[i];
    EXPECT_EQ(a.failure, b.failure) << i;
    EXPECT_EQ(a.reason, b.reason) << i;
    EXPECT_TRUE(fixtures::sameBits(a.errors, b.errors)) << i;
    EXPECT_TRUE(sameBytes(a.extra, b.extra)) << i;
    EXPECT_EQ(a.pixels, b.pixels) << i;
    EXPECT_EQ(a.predictionHoles, b.predictionHoles) << i;
    EXPECT_EQ(fused.pairs[i].groundTruth.problem, check.pairs[i].groundTruth.problem) << i;
    EXPECT_EQ(fused.pairs[i].prediction.reason, check.pairs[i].prediction.reason) << i;
    EXPECT_TRUE(sameStatistics(fused.pairs[i].statistics, check.pairs[i].statistics)) << i;
    // sameThumbnails fails when a thumbnail is missing, so it is asked only about pairs that were
    // measured.
    if (check.pairs[i].statistics.measured) {
      EXPECT_TRUE(sameThumbnails(fused, check, i)) << i;
    }
    failures += a.failure != PairFailure::None ? 1 : 0;
  }
  // The four damaged pairs are 1, 3, 5 and 7; the other five must score.
  EXPECT_EQ(failures, 4u);
  // Keeps the hole comparison above from passing merely because both sides count zero.
  EXPECT_GT(rows[0].predictionHoles, 0u);
  // A check that keeps some pairs' thumbnails keeps theirs alone, the very bytes, and all else.
  DirectoryCheck some;
  size_t asked = 0;
  // The selector is called with the number of pairs and returns one flag for each; here pairs 0, 3
  // and 6 are kept.
  checkDirectories(dir / "gt", dir / "pred", options, some, [&](size_t count) {
    asked = count;
    std::vector<bool> keep(count);
    for (size_t i = 0; i < count; i += 3) keep[i] = true;
    return keep;
  });
  EXPECT_EQ(asked, 9u);
  ASSERT_EQ(some.thumbnails.size(), 3u);
  for (size_t i = 0; i < 9; ++i) {
    // Slots number the kept thumbnails without gaps: pairs 0, 3 and 6 get slots 0, 1 and 2, the
    // rest -1. Pair 3 has its slot although its prediction is of another size; the bytes are
    // compared only where the pair was measured.
    EXPECT_EQ(some.thumbnailSlot[i], i % 3 == 0 ? static_cast<int64_t>(i / 3) : -1) << i;
    EXPECT_TRUE(sameStatistics(some.pairs[i].statistics, check.pairs[i].statistics)) << i;
    if (i % 3 == 0 && check.pairs[i].statistics.measured) {
      EXPECT_TRUE(sameThumbnails(some, check, i)) << i;
    }
  }
  ASSERT_TRUE(profile && expectedProfile);
  EXPECT_EQ(profile->bins.pixels, expectedProfile->bins.pixels);
  EXPECT_EQ(profile->bins.absError, expectedProfile->bins.absError);
  EXPECT_EQ(profile->positions.absError, expectedProfile->positions.absError);
  // Directories that don't pair leave the check and the rows empty.
  fixtures::writeFlat16(dir / "pred/200.png", 40, 24, 300);
  // Ten predictions now face nine ground truths. The call still returns true, so a caller learns
  // of the mismatch from pairs.failure alone. The outputs still hold the earlier run's nine pairs,
  // which shows that they are cleared.
  EXPECT_TRUE(
      checkAndScoreDirectories(dir / "gt", dir / "pred", options, pairs, fused, rows, &profile));
  EXPECT_EQ(pairs.failure, DirectoryFailure::CountMismatch);
  EXPECT_TRUE(fused.pairs.empty() && rows.empty());
}

}  // namespace
