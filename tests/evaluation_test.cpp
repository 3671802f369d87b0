// Tests of one pair's evaluation from files: both ways of filling give the same bits, every
// failure from the files that cause it, the counts of scored pixels and prediction holes, and the
// published tables' protocol applied to a pair.
#include "evaluation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "extra_metrics.h"
#include "file_system.h"
#include "fixtures.h"
#include "protocol.h"

using namespace grendlock;

namespace {

using fixtures::depths;
using fixtures::sameBits;
using fixtures::TempDir;
using fixtures::writeGray16;

const float X = -1.0f;

// A pair of files: samples of 0 are holes.
struct PairFiles {
  TempDir dir;
  std::string gt = dir / "gt.png";
  std::string pred = dir / "pred.png";
};

std::vector<uint16_t> randomSamples(std::mt19937& rng, size_t count, double holeShare) {
  std::uniform_int_distribution<int> sample(1, 65535);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<uint16_t> s(count);
  for (auto& x : s) x = unit(rng) < holeShare ? 0 : static_cast<uint16_t>(sample(rng));
  return s;
}

bool sameExtras(const ExtraMetrics& a, const ExtraMetrics& b) {
  const double x[] = {a.delta1, a.delta2, a.delta3, a.log10Mae, a.sqRel};
  const double y[] = {b.delta1, b.delta2, b.delta3, b.log10Mae, b.sqRel};
  return std::memcmp(x, y, sizeof x) == 0;
}

// ---------------------------------------------------------------- the two ways of filling

// Filling a copy (the prediction as loaded kept for its rendering) and filling in place while
// loading must score the same bits: sizes off the vector widths, rows of holes, interlaced files,
// with and without a protocol. The kept prediction is the file as loaded, and the filled one its
// filling.
TEST(EvaluatePair, BothWaysOfFillingGiveTheSameBits) {
  std::mt19937 rng(21);
  struct Case {
    size_t w, h;
    double gtHoles, predHoles;
    bool interlaced;
  };
  const Case cases[] = {{1, 1, 0.0, 0.0, false},   {7, 3, 0.3, 0.5, false},
                        {33, 17, 0.6, 0.1, true},  {64, 48, 0.8, 0.97, false},
                        {301, 19, 0.5, 0.3, true}, {2, 200, 0.2, 1.0, false}};
  Protocol protocol;
  protocol.minDepth = 20.0f;
  protocol.maxDepth = 200.0f;
  protocol.crop = kGargCrop;
  for (const Case& c : cases)
    for (const Protocol& applied : {Protocol(), protocol}) {
      SCOPED_TRACE(::testing::Message()
                   << c.w << " x " << c.h << (c.interlaced ? " interlaced" : "")
                   << (applied.active() ? ", protocol" : ""));
      PairFiles files;
      writeGray16(files.gt, c.w, c.h, randomSamples(rng, c.w * c.h, c.gtHoles));
      writeGray16(files.pred, c.w, c.h, randomSamples(rng, c.w * c.h, c.predHoles), c.interlaced);
      PairResult kept, inPlace;
      ExtraMetrics keptExtra, inPlaceExtra;
      evaluatePair(files.gt, files.pred, kept, true, &keptExtra, applied);
      evaluatePair(files.gt, files.pred, inPlace, false, &inPlaceExtra, applied);
      ASSERT_EQ(kept.failure, inPlace.failure) << kept.reason << " / " << inPlace.reason;
      if (kept.failure == PairFailure::NoValidGroundTruth) continue;  // a protocol left nothing
      ASSERT_EQ(kept.failure, PairFailure::None) << kept.reason;
      EXPECT_TRUE(sameBits(kept.errors, inPlace.errors));
      EXPECT_TRUE(sameExtras(keptExtra, inPlaceExtra));
      EXPECT_EQ(kept.pixels, inPlace.pixels);
      EXPECT_EQ(kept.predictionHoles, inPlace.predictionHoles);
      EXPECT_TRUE(sameBits(depths(*kept.interpolated), depths(*inPlace.interpolated)));
      EXPECT_TRUE(sameBits(depths(*kept.groundTruth), depths(*inPlace.groundTruth)));
      EXPECT_EQ(kept.groundTruthFile->bytes(), fixtures::readFile(files.gt));
      EXPECT_EQ(inPlace.groundTruthFile->bytes(), fixtures::readFile(files.gt));
      ASSERT_TRUE(kept.prediction.has_value());
      EXPECT_FALSE(inPlace.prediction.has_value());
      const DepthImage loaded = fixtures::loadDepth(files.pred);
      EXPECT_TRUE(sameBits(depths(*kept.prediction), depths(loaded)));
      DepthImage filled = fixtures::loadDepth(files.pred);
      filled.fillHoles();
      clampPrediction(applied, filled);
      EXPECT_TRUE(sameBits(depths(*kept.interpolated), depths(filled)));
    }
}

// Pairs evaluated one after the other with buffers reuse the earlier pairs' buffers, stale depths
// and all, yet give every bit of an evaluation without: sizes that change, the same pixel count in
// another shape, interlaced files, both ways of filling.
TEST(EvaluatePair, BuffersOfEarlierPairsGiveTheSameBits) {
  std::mt19937 rng(5);
  struct Case {
    size_t w, h;
    bool interlaced, keep;
  };
  const Case cases[] = {{40, 30, false, false}, {40, 30, false, true}, {30, 40, true, false},
                        {7, 5, false, false},   {40, 30, true, true},  {40, 30, false, false}};
  PairBuffers buffers(3);
  PairResult reused;
  std::vector<const float*> before;
  size_t previous = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << (c.interlaced ? " interlaced" : "")
                                      << (c.keep ? ", kept" : ""));
    PairFiles files;
    writeGray16(files.gt, c.w, c.h, randomSamples(rng, c.w * c.h, 0.4));
    writeGray16(files.pred, c.w, c.h, randomSamples(rng, c.w * c.h, 0.3), c.interlaced);
    PairResult fresh;
    ExtraMetrics freshExtra, reusedExtra;
    evaluatePair(files.gt, files.pred, fresh, c.keep, &freshExtra);
    evaluatePair(files.gt, files.pred, reused, c.keep, &reusedExtra, Protocol(), nullptr, &buffers);
    ASSERT_EQ(fresh.failure, PairFailure::None) << fresh.reason;
    ASSERT_EQ(reused.failure, PairFailure::None) << reused.reason;
    EXPECT_TRUE(sameBits(fresh.errors, reused.errors));
    EXPECT_TRUE(sameExtras(freshExtra, reusedExtra));
    EXPECT_EQ(fresh.pixels, reused.pixels);
    EXPECT_EQ(fresh.predictionHoles, reused.predictionHoles);
    EXPECT_TRUE(sameBits(depths(*fresh.groundTruth), depths(*reused.groundTruth)));
    EXPECT_TRUE(sameBits(depths(*fresh.interpolated), depths(*reused.interpolated)));
    if (c.keep) {
      EXPECT_TRUE(sameBits(depths(*fresh.prediction), depths(*reused.prediction)));
    }
    EXPECT_EQ(reused.groundTruthFile->bytes(), fixtures::readFile(files.gt));
    // After a pair of the size, the images are in the buffers it left (a third is new).
    if (c.w * c.h == previous) {
      EXPECT_NE(std::find(before.begin(), before.end(), reused.groundTruth->data()), before.end());
      if (!c.keep) {
        EXPECT_NE(std::find(before.begin(), before.end(), reused.interpolated->data()),
                  before.end());
      }
    }
    previous = c.w * c.h;
    before = {reused.groundTruth->data(), reused.interpolated->data()};
    if (c.keep) before.push_back(reused.prediction->data());
  }
}

// ---------------------------------------------------------------- failures

// A file recipe: writes the file at `path`, the honest 2 x 1 partner of the tiny bad inputs
// beside it (samples 256 and 512).
using Recipe = std::function<void(const std::string& path)>;

const std::vector<uint16_t> kHonestSamples = {256, 512};
void honest(const std::string& path) { writeGray16(path, 2, 1, kHonestSamples); }
Recipe badInput(const std::string& name) {
  return [name](const std::string& path) {
    fixtures::writeFile(path, fixtures::readFile(fixtures::badInput(name)));
  };
}
Recipe flat16(size_t w, size_t h, uint16_t sample) {
  return [=](const std::string& path) { fixtures::writeFlat16(path, w, h, sample); };
}
void missing(const std::string&) {}
void directory(const std::string& path) { fixtures::makeDir(path); }
void fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }
void gray8(const std::string& path) {
  png::image<png::gray_pixel> image(2, 1);
  image[0][1] = 9;
  image.write(path);
}
void rgb16(const std::string& path) { png::image<png::rgb_pixel_16>(2, 1).write(path); }
// A valid file cut in its image data: its header still reads, its pixels do not.
void cutPixels(const std::string& path) {
  fixtures::writeFlat16(path, 40, 30, 1000);
  const std::string whole = fixtures::readFile(path);
  fixtures::writeFile(path, whole.substr(0, whole.size() / 2));
}

struct FailureCase {
  const char* name;
  Recipe gt, prediction;
  PairFailure failure;
  const char* reason;  // a part of the reason; "" for none
  bool groundTruthLoaded;
};

// Every failure a pair of files can meet, with what the result keeps of it. (WrongSize needs
// images of two sizes, which the probe refuses first: files give PredictionFormat for that.)
const FailureCase kFailureCases[] = {
    {"missing ground truth", missing, honest, PairFailure::GroundTruthUnreadable,
     "gt.png: No such file or directory", false},
    {"ground truth a directory", directory, honest, PairFailure::GroundTruthUnreadable,
     "gt.png: not a regular file", false},
    {"ground truth a FIFO", fifo, honest, PairFailure::GroundTruthUnreadable,
     "gt.png: not a regular file", false},
    {"ground truth cut in its pixels", cutPixels, flat16(40, 30, 9),
     PairFailure::GroundTruthUnreadable, "", false},
    {"missing prediction", honest, missing, PairFailure::PredictionUnreadable,
     "pred.png: No such file or directory", true},
    {"prediction a directory", honest, directory, PairFailure::PredictionUnreadable,
     "pred.png: not a regular file", true},
    {"prediction a FIFO", honest, fifo, PairFailure::PredictionUnreadable,
     "pred.png: not a regular file", true},
    {"prediction cut in its pixels", flat16(40, 30, 9), cutPixels,
     PairFailure::PredictionUnreadable, "", true},
    {"prediction of 8 bits", honest, gray8, PairFailure::PredictionFormat, "", true},
    {"prediction in colour", honest, rgb16, PairFailure::PredictionFormat, "", true},
    {"prediction wider", honest, flat16(3, 1, 9), PairFailure::PredictionFormat, "", true},
    {"prediction taller", honest, flat16(2, 2, 9), PairFailure::PredictionFormat, "", true},
    {"ground truth only holes", flat16(2, 1, 0), honest, PairFailure::NoValidGroundTruth, "", true},
};

void expectFailure(const FailureCase& c, PairResult& result, const Protocol& protocol = {}) {
  SCOPED_TRACE(c.name);
  PairFiles files;
  c.gt(files.gt);
  c.prediction(files.pred);
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "prediction kept" : "filled in place");
    ExtraMetrics extra;
    extra.delta1 = 42.0;
    evaluatePair(files.gt, files.pred, result, keep, &extra, protocol);
    EXPECT_EQ(result.failure, c.failure) << result.reason;
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
    if (c.failure == PairFailure::GroundTruthUnreadable ||
        c.failure == PairFailure::PredictionUnreadable) {
      EXPECT_FALSE(result.reason.empty());
    }
    // The ground truth's size is what the command line's format message names.
    EXPECT_EQ(result.groundTruth.has_value(), c.groundTruthLoaded);
    if (c.groundTruthLoaded) {
      EXPECT_TRUE(result.groundTruthFile.has_value());
    }
    if (c.failure == PairFailure::PredictionFormat) {
      ASSERT_TRUE(result.groundTruth.has_value());
      EXPECT_EQ(result.groundTruth->width(), 2);
      EXPECT_EQ(result.groundTruth->height(), 1);
    }
    EXPECT_EQ(result.pixels, 0u);
    EXPECT_EQ(result.predictionHoles, 0u);
    EXPECT_EQ(extra.delta1, 42.0);
    if (c.failure != PairFailure::NoValidGroundTruth) {
      EXPECT_FALSE(result.interpolated.has_value());
    }
  }
}

TEST(EvaluatePair, EachFailureFromItsFiles) {
  for (const FailureCase& c : kFailureCases) {
    // Each result held a scored pair before: nothing of it may outlive the failure.
    PairResult result;
    PairFiles scored;
    honest(scored.gt);
    honest(scored.pred);
    evaluatePair(scored.gt, scored.pred, result, true);
    ASSERT_EQ(result.failure, PairFailure::None) << result.reason;
    expectFailure(c, result);
  }
  // A file whose read fails (EIO, as /proc/self/mem gives at offset 0, reached through a link):
  // unreadable, with the system's reason.
  const std::string mem = "/proc/self/mem";
  const FileDescriptor fd(::open(mem.c_str(), O_RDONLY));
  char byte;
  if (fd.get() >= 0 && ::read(fd.get(), &byte, 1) < 0 && errno == EIO) {
    const Recipe failingRead = [&](const std::string& path) {
      ASSERT_EQ(::symlink(mem.c_str(), path.c_str()), 0);
    };
    const std::string eio = std::string(": ") + std::strerror(EIO);
    PairResult result;
    expectFailure({"ground truth whose read fails", failingRead, honest,
                   PairFailure::GroundTruthUnreadable, ("gt.png" + eio).c_str(), false},
                  result);
    expectFailure({"prediction whose read fails", honest, failingRead,
                   PairFailure::PredictionUnreadable, ("pred.png" + eio).c_str(), true},
                  result);
  }
  // A protocol that leaves no ground-truth depth: as if the file had none.
  Protocol beyond;
  beyond.minDepth = 3.0f;
  PairResult result;
  expectFailure(
      {"protocol leaves nothing", honest, honest, PairFailure::NoValidGroundTruth, "", true},
      result, beyond);
}

// The bad inputs found so far, beside the honest partner they are variants of: as ground truth
// every one is unreadable; as prediction every one is unreadable but the one whose header reads
// and claims another size.
TEST(EvaluatePair, EveryBadInputOnEitherSide) {
  const std::vector<std::string> names = fixtures::badInputNames();
  ASSERT_GE(names.size(), 20u) << GRENDLOCK_BAD_INPUTS;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const PairFailure asPrediction = name == "bomb_100000x100000.png"
                                         ? PairFailure::PredictionFormat
                                         : PairFailure::PredictionUnreadable;
    PairResult result;
    expectFailure(
        {"as ground truth", badInput(name), honest, PairFailure::GroundTruthUnreadable, "", false},
        result);
    expectFailure({"as prediction", honest, badInput(name), asPrediction, "", true}, result);
  }
}

// Memory that runs out while either image is made is the pair's failure, never a throw: in a
// child whose address space leaves room for no 48 MB image, or for the ground truth's only.
TEST(EvaluatePair, MemoryThatRunsOutIsThePairsFailure) {
#ifdef GRENDLOCK_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocators reserve address space of their own";
#else
  PairFiles files;
  const size_t w = 4000, h = 3000, imageBytes = w * h * sizeof(float);
  fixtures::writeFlat16(files.gt, w, h, 700);
  fixtures::writeFlat16(files.pred, w, h, 0);
  {
    PairResult result;  // honest: it scores with room enough
    evaluatePair(files.gt, files.pred, result, false);
    ASSERT_EQ(result.failure, PairFailure::None) << result.reason;
  }
  for (const bool keep : {false, true})
    for (const size_t room : {imageBytes / 4, imageBytes + imageBytes / 4}) {
      SCOPED_TRACE(::testing::Message() << (keep ? "kept, " : "in place, ") << room << " bytes");
      const fixtures::ChildRun run = fixtures::inChild([&] {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + room;
        const struct rlimit address = {limit, limit};
        if (::setrlimit(RLIMIT_AS, &address) != 0) return 99;
        PairResult result;
        evaluatePair(files.gt, files.pred, result, keep);
        if (result.failure != PairFailure::OutOfMemory || result.reason != "out of memory")
          return 1;
        // The ground truth is kept where it could be made.
        return result.groundTruth.has_value() == (room > imageBytes) ? 0 : 2;
      });
      EXPECT_EQ(run.status, 0);
    }
#endif
}

// ---------------------------------------------------------------- counts and the protocol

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

}  // namespace
