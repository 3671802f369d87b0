// Tests of the error profile: the bins and positions a pair's metrics pass gathers, and their sums
// over a directory evaluation, the same bits whatever the number of workers.
#include "error_profile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "directory_evaluation.h"
#include "extra_metrics.h"
#include "fixtures.h"
#include "metrics.h"

using namespace grendlock;

namespace {

using fixtures::TempDir;

template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The bins as a plain loop over the pixels finds them, in row-major order.
DepthBinSums plainBins(const DepthImage& gt, const DepthImage& pred, double width, size_t bins) {
  DepthBinSums sums;
  sums.reset(bins);
  for (size_t k = 0; k < gt.pixelCount(); ++k) {
    const float g = gt.data()[k], p = pred.data()[k];
    if (!(g >= 0.0f)) continue;
    const size_t bin = std::min(bins - 1, static_cast<size_t>(std::floor(g / width)));
    const double a = std::fabs(g - p), gd = g, pd = p;  // the metrics' float difference
    sums.pixels[bin] += 1;
    sums.within[bin] += pd > 0.0 && std::max(gd / pd, pd / gd) < 1.25 ? 1 : 0;
    sums.absError[bin] += a;
    sums.relError[bin] += a / g;
  }
  return sums;
}

}  // namespace

TEST(PairProfile, GathersTheScoredPixelsWithoutChangingTheMetrics) {
  std::mt19937 rng(7);
  for (const auto& [w, h, holes] :
       {std::tuple{37, 23, 0.3}, std::tuple{130, 70, 0.8}, std::tuple{5, 200, 0.0}}) {
    const DepthImage gt = fixtures::imageOf(w, h, fixtures::randomDepths(rng, w, h, holes));
    DepthImage pred = fixtures::imageOf(w, h, fixtures::randomDepths(rng, w, h, 0.2));
    pred.data()[3] = 12.3456f;  // off the sample grid
    ErrorVector plain, profiled;
    ExtraMetrics plainExtra, profiledExtra;
    size_t plainPixels = 0, profiledPixels = 0;
    ASSERT_EQ(computeMetrics(gt, pred, plain, &plainExtra, ScoredDepths::NonNegative, &plainPixels),
              MetricsFailure::None);
    PairProfile profile(10.0, true);
    ASSERT_EQ(computeMetrics(gt, pred, profiled, &profiledExtra, ScoredDepths::NonNegative,
                             &profiledPixels, &profile),
              MetricsFailure::None);
    EXPECT_TRUE(fixtures::sameBits(plain, profiled));
    EXPECT_EQ(std::memcmp(&plainExtra, &profiledExtra, sizeof plainExtra), 0);
    EXPECT_EQ(plainPixels, profiledPixels);

    const DepthBinSums model = plainBins(gt, pred, 10.0, 26);  // 26 bins of 10 m reach 256 m
    ASSERT_EQ(profile.bins.pixels.size(), 26u);
    EXPECT_EQ(profile.bins.pixels, model.pixels);
    EXPECT_EQ(profile.bins.within, model.within);
    uint64_t scored = 0;
    for (size_t k = 0; k < model.pixels.size(); ++k) {
      scored += profile.bins.pixels[k];
      EXPECT_NEAR(profile.bins.absError[k], model.absError[k], 1e-9 * (1 + model.absError[k]));
      EXPECT_NEAR(profile.bins.relError[k], model.relError[k], 1e-9 * (1 + model.relError[k]));
    }
    EXPECT_EQ(scored, plainPixels);
    std::vector<float> at(gt.pixelCount(), -1.0f);  // each scored pixel once, the others never
    for (const PairProfile::PositionError& e : profile.errors) {
      ASSERT_LT(e.index, at.size());
      EXPECT_EQ(at[e.index], -1.0f) << "pixel " << e.index << " twice";
      at[e.index] = e.error;
    }
    for (size_t k = 0; k < gt.pixelCount(); ++k)
      EXPECT_EQ(at[k], gt.data()[k] >= 0.0f ? std::fabs(gt.data()[k] - pred.data()[k]) : -1.0f)
          << "pixel " << k;
  }
}

TEST(PairProfile, BinEdgesBelongToTheBinAboveAndTheLastBinIsOpen) {
  // Ground truth at 5 m, just below it, at the largest sample; prediction 1 m off everywhere.
  const std::vector<float> g = {4.99609375f, 5.0f, 9.99609375f, 255.99609375f};
  std::vector<float> p(g);
  for (float& v : p) v += 1.0f;
  struct Case {
    double width;
    size_t bins;
  };
  for (const Case& c : {Case{5.0, 52}, Case{256.0, 1}, Case{0.01, kMaxDepthBins}}) {
    PairProfile profile(c.width, false);
    ErrorVector errors;
    ASSERT_EQ(computeMetrics(fixtures::imageOf(4, 1, g), fixtures::imageOf(4, 1, p), errors,
                             nullptr, ScoredDepths::NonNegative, nullptr, &profile),
              MetricsFailure::None);
    ASSERT_EQ(profile.bins.pixels.size(), c.bins) << c.width;
    EXPECT_TRUE(profile.errors.empty());
    if (c.width == 5.0) {
      EXPECT_EQ(profile.bins.pixels[0], 1u);
      EXPECT_EQ(profile.bins.pixels[1], 2u);
      EXPECT_EQ(profile.bins.pixels[51], 1u);  // 255.996 m: [255, 260)
      EXPECT_EQ(profile.bins.absError[1], 2.0);
    } else if (c.width == 256.0) {
      EXPECT_EQ(profile.bins.pixels[0], 4u);
    } else {  // bins too narrow to reach the far depths: the last one takes them
      EXPECT_EQ(profile.bins.pixels[499], 1u);
      EXPECT_EQ(profile.bins.pixels[kMaxDepthBins - 1], 1u);
    }
  }
}

// The adder the metrics' pass uses holds a bin's sums apart and finds bins by their edges: it
// must leave the very bits that adding each pixel in turn leaves, at every edge and width.
TEST(PairProfile, TheAdderLeavesTheBitsOfAddingEachPixelInTurn) {
  std::mt19937 rng(11);
  for (const double width : {5.0, 0.0625, 0.3, 7.77, 1.0 / 3.0, 255.9, 256.0, 300.0, 1e30}) {
    // Depths on the sample grid, anywhere, at each nominal edge k w and a float either side of
    // it, and the extremes: 0, -0, the largest float, infinity.
    std::vector<float> g;
    std::uniform_int_distribution<int> sample(1, 65535);
    std::uniform_real_distribution<float> anywhere(0.0f, 300.0f);
    for (int k = 0; k < 3000; ++k) g.push_back(k % 2 ? sample(rng) / 256.0f : anywhere(rng));
    for (double k = 1; k * width < 300.0 && k < 5000; ++k) {
      const float edge = static_cast<float>(k * width);
      for (const float e : {std::nextafter(edge, 0.0f), edge, std::nextafter(edge, 1e9f)})
        g.insert(g.end(), {e, e, anywhere(rng), e});
    }
    g.insert(g.end(), {0.0f, -0.0f, std::numeric_limits<float>::max(),
                       std::numeric_limits<float>::infinity(), 1.0f,
                       std::numeric_limits<float>::infinity(), 0.0f});
    PairProfile each(width, true), adder(width, true);
    each.start(static_cast<int32_t>(g.size()), 1);
    adder.start(static_cast<int32_t>(g.size()), 1);
    {
      PairProfile::Adder add(adder);
      for (size_t k = 0; k < g.size(); ++k) {
        const float p = k % 5 == 0 ? 0.0f : g[k] * (k % 3 == 0 ? 1.3f : 0.9f);
        each.add(k, g[k], p);
        add.add(k, g[k], p);
      }
      add.finish();
    }
    EXPECT_EQ(adder.bins.pixels, each.bins.pixels) << width;
    EXPECT_EQ(adder.bins.within, each.bins.within) << width;
    EXPECT_TRUE(sameBits(adder.bins.absError, each.bins.absError)) << width;
    EXPECT_TRUE(sameBits(adder.bins.relError, each.bins.relError)) << width;
    ASSERT_EQ(adder.errors.size(), each.errors.size());
    for (size_t k = 0; k < each.errors.size(); ++k) {
      EXPECT_EQ(adder.errors[k].index, each.errors[k].index);
      EXPECT_EQ(std::memcmp(&adder.errors[k].error, &each.errors[k].error, sizeof(float)), 0);
    }
  }
}

TEST(PairProfile, CountsDelta1AsTheExtrasDoAtTheThreshold) {
  // Ratios of exactly 1.25 either way are out, as delta1 counts them; just inside is in.
  struct Case {
    float g, p;
    uint64_t within;
  };
  for (const Case& c : {Case{4.0f, 5.0f, 0}, Case{5.0f, 4.0f, 0}, Case{4.0f, 4.99609375f, 1},
                        Case{5.0f, 4.00390625f, 1}, Case{5.0f, 5.0f, 1}}) {
    PairProfile profile(256.0, false);
    ErrorVector errors;
    ExtraMetrics extra;
    ASSERT_EQ(computeMetrics(fixtures::imageOf(1, 1, {c.g}), fixtures::imageOf(1, 1, {c.p}), errors,
                             &extra, ScoredDepths::NonNegative, nullptr, &profile),
              MetricsFailure::None);
    EXPECT_EQ(profile.bins.within[0], c.within) << c.g << " " << c.p;
    EXPECT_EQ(extra.delta1, static_cast<double>(c.within)) << c.g << " " << c.p;
  }
}

namespace {

// Ends the test's process (SIGALRM) when a run of the merger waits for ever, instead of leaving
// the suite to its own time limit.
class Watchdog {
 public:
  explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
  ~Watchdog() { ::alarm(0); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

// A directory pair of `count` pairs, most of 40 x 30 and every third of 24 x 16, with sparse
// ground truth; the pair `broken`, when below count, has a prediction that isn't a PNG.
void writePairs(const std::string& root, int count, int broken) {
  std::mt19937 rng(11);
  fixtures::makeDir(root + "/gt");
  fixtures::makeDir(root + "/pred");
  for (int i = 0; i < count; ++i) {
    const size_t w = i % 3 == 2 ? 24 : 40, h = i % 3 == 2 ? 16 : 30;
    std::vector<uint16_t> gt(w * h), pred(w * h);
    std::uniform_int_distribution<int> sample(1, 20000), chance(0, 9);
    for (size_t k = 0; k < w * h; ++k) {
      gt[k] = chance(rng) < 4 ? 0 : static_cast<uint16_t>(sample(rng));
      pred[k] = chance(rng) < 1 ? 0 : static_cast<uint16_t>(sample(rng));
    }
    char name[32];
    std::snprintf(name, sizeof name, "/%03d.png", i);
    fixtures::writeGray16(root + "/gt" + name, w, h, gt);
    if (i == broken)
      fixtures::writeFile(root + "/pred" + name, "not a png");
    else
      fixtures::writeGray16(root + "/pred" + name, w, h, pred);
  }
}

DirectoryEvaluation evaluateWith(const std::string& root, unsigned workers, double binWidth,
                                 bool stop = false) {
  EvaluationOptions options;
  options.workers = workers;
  options.stopAtFirstFailure = stop;
  options.profileBinWidth = binWidth;
  DirectoryEvaluation run;
  evaluateDirectories(root + "/gt", root + "/pred", options, run);
  return run;
}

}  // namespace

TEST(ProfileMerger, SumsPairsInPairOrderWhateverTheWorkersAndLeavesFailedPairsOut) {
  const Watchdog watchdog(120);
  TempDir dir;
  writePairs(dir.path(), 40, 7);
  const DirectoryEvaluation plain = evaluateWith(dir.path(), 1, 0.0);
  EXPECT_FALSE(plain.profile.has_value());
  const DirectoryEvaluation one = evaluateWith(dir.path(), 1, 2.5);
  ASSERT_EQ(one.failure, DirectoryFailure::None);
  ASSERT_TRUE(one.profile.has_value());
  ASSERT_EQ(one.table.size(), plain.table.size());
  for (size_t i = 0; i < one.table.size(); ++i)
    EXPECT_TRUE(fixtures::sameBits(one.table[i], plain.table[i])) << "pair " << i;
  const ErrorProfile& reference = *one.profile;
  // 26 pairs of 40 x 30, one of them broken, and 13 of 24 x 16.
  EXPECT_EQ(reference.positions.width, 40);
  EXPECT_EQ(reference.positions.height, 30);
  EXPECT_EQ(reference.positions.pairs, 26u);
  uint64_t pixels = 0;
  for (uint64_t n : reference.bins.pixels) pixels += n;
  uint64_t scored = 0;
  for (size_t n : one.pixels) scored += n;
  EXPECT_EQ(pixels, scored);

  // Positions: the sums of the per-pair errors, in pair order, from the images themselves.
  std::vector<double> sums(40 * 30, 0.0);
  std::vector<uint32_t> counts(40 * 30, 0);
  for (size_t r = 0; r < one.scored.size(); ++r) {
    const size_t i = one.scored[r];
    if (i % 3 == 2) continue;
    const DepthImage gt = fixtures::loadDepth(dir.path() + "/gt/" + one.groundTruthFiles[i]);
    DepthImage pred = fixtures::loadDepth(dir.path() + "/pred/" + one.predictionFiles[i]);
    pred.fillHoles();
    for (size_t k = 0; k < gt.pixelCount(); ++k)
      if (gt.data()[k] >= 0.0f) {
        sums[k] += static_cast<double>(std::fabs(gt.data()[k] - pred.data()[k]));
        counts[k] += 1;
      }
  }
  EXPECT_TRUE(sameBits(reference.positions.absError, sums));
  EXPECT_TRUE(sameBits(reference.positions.scored, counts));

  for (unsigned workers : {2u, 3u, 8u}) {
    const DirectoryEvaluation run = evaluateWith(dir.path(), workers, 2.5);
    ASSERT_TRUE(run.profile.has_value());
    const ErrorProfile& p = *run.profile;
    EXPECT_TRUE(sameBits(p.bins.pixels, reference.bins.pixels)) << workers;
    EXPECT_TRUE(sameBits(p.bins.within, reference.bins.within)) << workers;
    EXPECT_TRUE(sameBits(p.bins.absError, reference.bins.absError)) << workers;
    EXPECT_TRUE(sameBits(p.bins.relError, reference.bins.relError)) << workers;
    EXPECT_TRUE(sameBits(p.positions.absError, reference.positions.absError)) << workers;
    EXPECT_TRUE(sameBits(p.positions.scored, reference.positions.scored)) << workers;
  }
}

TEST(ProfileMerger, AFirstFailureThatStopsTheRunLeavesNoWorkerWaiting) {
  const Watchdog watchdog(120);
  TempDir dir;
  writePairs(dir.path(), 60, 3);
  for (unsigned workers : {1u, 4u, 8u}) {
    const DirectoryEvaluation run = evaluateWith(dir.path(), workers, 5.0, true);
    EXPECT_EQ(run.failure, DirectoryFailure::PairFailed) << workers;
  }
}

// Positions that memory can't hold are said, never left out unsaid: a map missing pairs would
// pass for the whole set's. In a child whose address space has no room for 4000 x 3000 sums.
TEST(ProfileMerger, PositionsThatMemoryCantHoldAreSaid) {
#ifdef GRENDLOCK_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocators reserve address space of their own";
#else
  const fixtures::ChildRun run = fixtures::inChild([] {
    ProfileMerger merger(5.0, 4);
    PairProfile large(5.0, true), small(5.0, true);
    large.sendTo(&merger, 0);
    small.sendTo(&merger, 1);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (32 << 20);
    const struct rlimit address = {limit, limit};
    if (::setrlimit(RLIMIT_AS, &address) != 0) return 99;
    large.start(4000, 3000);
    merger.add(0, &large);
    small.start(2, 1);
    {
      PairProfile::Adder adder(small);
      adder.add(0, 1.0f, 2.0f);
      adder.finish();
    }
    merger.add(1, &small);
    const ErrorProfile profile = merger.take();
    if (!profile.outOfMemory) return 1;
    return profile.positions.width == 2 && profile.positions.pairs == 1 ? 0 : 2;
  });
  EXPECT_EQ(run.status, 0);
#endif
}

namespace {

// A directory pair whose pairs have the sizes given, each pair's pixels all valid or none (an
// empty ground truth, not scored), or a prediction that isn't a PNG (`broken`).
struct SizedPair {
  size_t width, height;
  enum { Dense, Empty, Broken } kind;
};

void writeSizedPairs(const std::string& root, const std::vector<SizedPair>& pairs) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> sample(1, 20000);
  fixtures::makeDir(root + "/gt");
  fixtures::makeDir(root + "/pred");
  for (size_t i = 0; i < pairs.size(); ++i) {
    const SizedPair& p = pairs[i];
    std::vector<uint16_t> gt(p.width * p.height), pred(gt.size());
    for (size_t k = 0; k < gt.size(); ++k) {
      gt[k] = p.kind == SizedPair::Empty ? 0 : static_cast<uint16_t>(sample(rng));
      pred[k] = static_cast<uint16_t>(sample(rng));
    }
    char name[32];
    std::snprintf(name, sizeof name, "/%03zu.png", i);
    fixtures::writeGray16(root + "/gt" + name, p.width, p.height, gt);
    if (p.kind == SizedPair::Broken)
      fixtures::writeFile(root + "/pred" + name, "not a png");
    else
      fixtures::writeGray16(root + "/pred" + name, p.width, p.height, pred);
  }
}

// The positions as the merger's rule wants them, by a plain loop over the scored pairs in pair
// order: the sizes in the order of their first scored pair, only the first kProfileSizes of them,
// the most common (the first of equals) kept.
PositionSums plainPositions(const std::string& root, const DirectoryEvaluation& run) {
  std::vector<PositionSums> sizes;
  for (size_t i : run.scored) {
    const DepthImage gt = fixtures::loadDepth(root + "/gt/" + run.groundTruthFiles[i]);
    DepthImage pred = fixtures::loadDepth(root + "/pred/" + run.predictionFiles[i]);
    pred.fillHoles();
    PositionSums* at = nullptr;
    for (PositionSums& s : sizes)
      if (s.width == gt.width() && s.height == gt.height()) at = &s;
    if (at == nullptr) {
      if (sizes.size() >= kProfileSizes) continue;
      sizes.push_back({gt.width(), gt.height(), 0, std::vector<double>(gt.pixelCount(), 0.0),
                       std::vector<uint32_t>(gt.pixelCount(), 0)});
      at = &sizes.back();
    }
    at->pairs += 1;
    for (size_t k = 0; k < gt.pixelCount(); ++k)
      if (gt.data()[k] >= 0.0f) {
        at->absError[k] += static_cast<double>(std::fabs(gt.data()[k] - pred.data()[k]));
        at->scored[k] += 1;
      }
  }
  PositionSums* common = nullptr;
  for (PositionSums& s : sizes)
    if (common == nullptr || s.pairs > common->pairs) common = &s;
  return common != nullptr ? *common : PositionSums();
}

}  // namespace

// Pairs tall enough for several strips of columns, each strip of several blocks: the positions
// reach the sums a block at a time, in pair order at every position, whatever the workers. Sizes
// beyond the first kProfileSizes of scored pairs are left out, and pairs that are never scored
// (an empty ground truth, which starts its pass, or a broken prediction, which doesn't) count for
// no size, so a size first met in an unscored pair is still among the first when scored later.
TEST(ProfileMerger, PositionsGoInBlocksInPairOrderAndTheFirstSizesCount) {
  const Watchdog watchdog(120);
  struct Case {
    const char* what;
    std::vector<SizedPair> pairs;
  };
  std::vector<SizedPair> many;  // 20 sizes, the 17th and later common but beyond the first 16
  many.push_back({3, 2, SizedPair::Empty});  // a size of no scored pair: not among the first
  for (size_t k = 0; k < 20; ++k) many.push_back({4 + k, 3, SizedPair::Dense});
  for (size_t k = 0; k < 6; ++k) many.push_back({20 + k % 4, 3, SizedPair::Dense});
  many.push_back({3, 2, SizedPair::Dense});  // too late: 16 sizes were scored before it
  many.push_back({5, 3, SizedPair::Broken});
  const std::vector<Case> cases = {
      {"tall pairs of three strips",
       {{130, 2100, SizedPair::Dense},
        {130, 2100, SizedPair::Dense},
        {7, 5, SizedPair::Dense},
        {130, 2100, SizedPair::Empty},
        {130, 2100, SizedPair::Dense},
        {130, 2100, SizedPair::Broken},
        {130, 2100, SizedPair::Dense},
        {7, 5, SizedPair::Dense}}},
      {"a size first met unscored, counted once scored",
       {{6, 4, SizedPair::Empty},
        {6, 4, SizedPair::Dense},
        {5, 5, SizedPair::Dense},
        {6, 4, SizedPair::Dense}}},
      {"more sizes than are counted", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeSizedPairs(dir.path(), c.pairs);
    const DirectoryEvaluation one = evaluateWith(dir.path(), 1, 5.0);
    ASSERT_TRUE(one.profile.has_value());
    const PositionSums expected = plainPositions(dir.path(), one);
    ASSERT_GT(expected.pairs, 0u);
    for (unsigned workers : {1u, 3u, 8u}) {
      const DirectoryEvaluation run = evaluateWith(dir.path(), workers, 5.0);
      ASSERT_TRUE(run.profile.has_value());
      const PositionSums& p = run.profile->positions;
      EXPECT_FALSE(run.profile->outOfMemory);
      EXPECT_EQ(p.width, expected.width) << workers;
      EXPECT_EQ(p.height, expected.height) << workers;
      EXPECT_EQ(p.pairs, expected.pairs) << workers;
      EXPECT_TRUE(sameBits(p.absError, expected.absError)) << workers;
      EXPECT_TRUE(sameBits(p.scored, expected.scored)) << workers;
    }
  }
}

// A pair sent to a merger holds a block of positions at most, whatever its scored pixels: here
// 1000 x 1000, every pixel scored.
TEST(ProfileMerger, APairHoldsABlockOfPositionsAtMost) {
  const size_t w = 1000, h = 1000;
  std::vector<float> g(w * h), p(w * h);
  for (size_t k = 0; k < g.size(); ++k) {
    g[k] = 1.0f + static_cast<float>(k % 97);
    p[k] = 2.0f + static_cast<float>(k % 89);
  }
  const DepthImage gt = fixtures::imageOf(w, h, g), pred = fixtures::imageOf(w, h, p);
  ProfileMerger merger(5.0, 4);
  PairProfile sent(5.0, true), kept(5.0, true);
  sent.sendTo(&merger, 0);
  sent.expect(w * h);  // as the check does: room is asked for every scored pixel, a block given
  ErrorVector errors;
  ASSERT_EQ(computeMetrics(gt, pred, errors, nullptr, ScoredDepths::NonNegative, nullptr, &sent),
            MetricsFailure::None);
  EXPECT_LE(sent.errors.capacity(), kPositionBlock);
  ASSERT_EQ(computeMetrics(gt, pred, errors, nullptr, ScoredDepths::NonNegative, nullptr, &kept),
            MetricsFailure::None);
  EXPECT_EQ(kept.errors.size(), w * h);
  merger.add(0, &sent);
  const ErrorProfile profile = merger.take();
  std::vector<double> sums(w * h, 0.0);
  for (const PairProfile::PositionError& e : kept.errors) sums[e.index] += e.error;
  EXPECT_TRUE(sameBits(profile.positions.absError, sums));
  EXPECT_EQ(profile.positions.scored, std::vector<uint32_t>(w * h, 1));
}

// With stopAtFirstFailure a worker may take a pair just as an earlier one fails and then leave
// it, while another worker, a moment ahead, started the pair after it: that one must not wait
// for the left pair to take its place among the positions. Many short runs on many workers,
// each failing early, with an alarm so that a hang fails instead of stalling the suite.
TEST(ProfileMerger, StoppingAtAFailureNeverLeavesALaterPairWaiting) {
  const fixtures::ChildRun run = fixtures::inChild([] {
    ::alarm(60);
    const size_t w = 9, h = 4;
    std::vector<float> g(w * h, 3.0f), p(w * h, 4.0f);
    const DepthImage gt = fixtures::imageOf(w, h, g), pred = fixtures::imageOf(w, h, p);
    const std::vector<std::string> paths(48, "unread");
    for (int attempt = 0; attempt < 400; ++attempt) {
      const size_t failing = 1 + static_cast<size_t>(attempt) % 13;
      const PairScorer scorer = [&](size_t i, PairResult& pair, ExtraMetrics*,
                                    PairProfile* profile) {
        pair = PairResult();
        if (i == failing) {
          pair.failure = PairFailure::PredictionUnreadable;
          return;
        }
        if (computeMetrics(gt, pred, pair.errors, nullptr, ScoredDepths::NonNegative, &pair.pixels,
                           profile) != MetricsFailure::None)
          pair.failure = PairFailure::NoValidGroundTruth;
      };
      EvaluationOptions options;
      options.workers = 16;
      options.stopAtFirstFailure = true;
      options.profileBinWidth = 5.0;
      std::vector<PairRow> rows;
      std::optional<ErrorProfile> profile;
      if (!scorePairs(paths, paths, options, rows, &profile, &scorer)) return 1;
      if (!profile || profile->positions.pairs < failing) return 2;
    }
    return 0;
  });
  EXPECT_EQ(run.status, 0) << "128 + 14: a later pair waited for ever";
}

namespace {

// One pair of one pixel scored through `profile` as computeMetrics would: g 1, error e.
void scoreOnePixel(PairProfile& profile, float e) {
  profile.start(1, 1, 1);
  PairProfile::Adder adder(profile);
  adder.add(0, 1.0f, 1.0f + e);
  adder.finish();
}

}  // namespace

// Pair 1 starts late: pair 2 must still wait to add its positions after it. The errors make the
// order show in the double sum: 100 + 2^60 loses the 100, and so does each 100 after it, where
// 100 + 100 first would round up to 2^60 + 256.
TEST(ProfileMerger, APairThatStartsLateStillAddsInPairOrder) {
  const Watchdog watchdog(120);
  const float errors[] = {100.0f, std::ldexp(1.0f, 60), 100.0f};
  const PairScorer scorer = [&](size_t i, PairResult& pair, ExtraMetrics*, PairProfile* profile) {
    pair = PairResult();
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scoreOnePixel(*profile, errors[i]);
  };
  EvaluationOptions options;
  options.workers = 3;
  options.profileBinWidth = 5.0;
  const std::vector<std::string> paths(3, "unread");
  std::vector<PairRow> rows;
  std::optional<ErrorProfile> profile;
  ASSERT_TRUE(scorePairs(paths, paths, options, rows, &profile, &scorer));
  ASSERT_TRUE(profile.has_value());
  ASSERT_EQ(profile->positions.pairs, 3u);
  EXPECT_EQ(profile->positions.absError[0], std::ldexp(1.0, 60));
}

// A pair given unscored after it took its place among its size: one that reached no strip must
// not hold the later pairs of its size (an alarm turns a hang into a failure), and one whose
// positions were already added leaves numbers no one can trust, said as memory run out, never
// given as sums.
TEST(ProfileMerger, APairGivenUnscoredAfterItStartedNeitherHoldsNorSpoilsTheOthers) {
  struct Case {
    const char* what;
    bool sendsFirst;  // the unscored pair's one position went in before it was given
  };
  for (const Case& c : {Case{"reached no strip", false}, Case{"sent its positions", true}}) {
    SCOPED_TRACE(c.what);
    const fixtures::ChildRun run = fixtures::inChild([&c] {
      ::alarm(20);
      ProfileMerger merger(5.0, 4);
      PairProfile unscored(5.0, true), scored(5.0, true);
      unscored.sendTo(&merger, 0);
      scored.sendTo(&merger, 1);
      if (c.sendsFirst)
        scoreOnePixel(unscored, 1.0f);
      else
        unscored.start(1, 1, 1);
      merger.add(0, nullptr);
      scoreOnePixel(scored, 2.0f);
      merger.add(1, &scored);
      const ErrorProfile profile = merger.take();
      if (c.sendsFirst) return profile.outOfMemory && profile.positions.pairs == 0 ? 0 : 1;
      if (profile.outOfMemory || profile.positions.pairs != 1) return 2;
      return profile.positions.absError == std::vector<double>{2.0} ? 0 : 3;
    });
    EXPECT_EQ(run.status, 0) << "128 + 14: the later pair waited for ever";
  }
}

// Sixteen sizes whose pairs are still in flight fill the sizes counted: a pair of a seventeenth
// waits for them to be given and is then left out, however common its size becomes, as it would
// be on one worker. Each of the first sixteen holds on after its pass so that they are in flight.
TEST(ProfileMerger, ASizeBeyondTheFirstSixteenWaitsAndIsLeftOut) {
  const Watchdog watchdog(120);
  const size_t first = kProfileSizes, later = 3;
  bool inFlight = false;
  const PairScorer scorer = [&](size_t i, PairResult& pair, ExtraMetrics*, PairProfile* profile) {
    pair = PairResult();
    const int32_t width = static_cast<int32_t>(std::min(i, first)) + 1;
    profile->start(width, 1, 1);
    PairProfile::Adder adder(*profile);
    adder.add(0, 1.0f, 2.0f);
    adder.finish();
    if (inFlight && i < first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  const std::vector<std::string> paths(first + later, "unread");
  for (unsigned workers : {1u, static_cast<unsigned>(first + later)}) {
    EvaluationOptions options;
    options.workers = workers;
    options.profileBinWidth = 5.0;
    inFlight = workers > 1;
    std::vector<PairRow> rows;
    std::optional<ErrorProfile> profile;
    ASSERT_TRUE(scorePairs(paths, paths, options, rows, &profile, &scorer));
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->positions.width, 1) << workers;  // the first of sixteen sizes of one pair
    EXPECT_EQ(profile->positions.pairs, 1u) << workers;
  }
}
