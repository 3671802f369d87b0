// Tests of the pre-flight check of two directories: pairing by position, the longer side's rest,
// its progress and cancelling, and listing failures.
#include "directory_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fixtures.h"

using namespace grendlock;

namespace {

using fixtures::TempDir;

TEST(DirectoryCheck, PairsByPositionAndLooksAtTheLongerSidesRest) {
  TempDir dir;
  fixtures::makeDir(dir / "gt");
  fixtures::makeDir(dir / "pred");
  for (const char* name : {"a.png", "b.png", "c.png"})
    fixtures::writeFlat16(dir / "gt/" + name, 4, 4, 300);
  fixtures::writeFlat16(dir / "pred/a.png", 4, 4, 300);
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
  EXPECT_EQ(lastTotal, 3u);
  checkDirectories(dir / "none", dir / "pred", options, run);
  EXPECT_EQ(run.failure, DirectoryFailure::GroundTruthListing);
  EXPECT_EQ(run.listingError, ENOENT);
}

// The progress callback's false cancels the check, on one worker as on many.
TEST(DirectoryCheck, CancelledByTheProgressCallback) {
  TempDir dir;
  fixtures::makeDir(dir / "gt");
  fixtures::makeDir(dir / "pred");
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

}  // namespace
