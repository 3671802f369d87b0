// Tests of the check's file headers and pair numbers on small made-up files and the bad inputs
// found so far.
#include "pair_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "png_input.h"

using namespace grendlock;

namespace {

using fixtures::pngChunk;
using fixtures::TempDir;

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

std::string header(uint32_t w, uint32_t h, char bitDepth, char colour) {
  std::string body;
  for (const uint32_t x : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((x >> shift) & 0xff);
  body += std::string{bitDepth, colour, 0, 0, 0};
  return pngChunk("IHDR", body);
}

TEST(FileHeader, EachDefectHasItsProblem) {
  TempDir dir;
  const std::string gray = kSignature + header(5, 3, 8, 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    FileProblem problem;
    std::string reason;
  };
  const Case cases[] = {
      {"cut_signature",
       [](const std::string& p) { fixtures::writeFile(p, kSignature.substr(0, 5)); },
       FileProblem::CutHeader, ""},
      {"first_chunk_idat",
       [](const std::string& p) { fixtures::writeFile(p, kSignature + pngChunk("IDAT", "xyz")); },
       FileProblem::NoHeader, "IDAT"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       FileProblem::NotRegular, ""},
      {"directory", [](const std::string& p) { fixtures::makeDir(p); }, FileProblem::NotRegular,
       ""},
      {"header_only", [&](const std::string& p) { fixtures::writeFile(p, gray); },
       FileProblem::None, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".png");
    c.make(path);
    FileCheck file;
    checkFile(path, file);  // a FIFO without a writer must not hang here
    EXPECT_EQ(file.problem, c.problem);
    EXPECT_EQ(file.reason, c.reason);
  }
  FileCheck missing;
  checkFile(dir / "missing.png", missing);
  EXPECT_EQ(missing.problem, FileProblem::Unopenable);
  EXPECT_EQ(missing.error, ENOENT);
  FileCheck gray8;
  fixtures::writeFile(dir / "gray8.png", gray);
  checkFile(dir / "gray8.png", gray8);
  EXPECT_EQ(gray8.width, 5u);
  EXPECT_EQ(gray8.height, 3u);
  EXPECT_EQ(gray8.bitDepth, 8);
  EXPECT_EQ(gray8.colourType, 0);
  EXPECT_FALSE(gray8.isDepthMap());
}

TEST(FileHeader, AFileCutAnywhereBeforeTheHeadersEndIsCut) {
  TempDir dir;
  const std::string gray = kSignature + header(5, 3, 8, 0);
  ASSERT_EQ(gray.size(), 33u);
  for (size_t length = 1; length <= gray.size(); ++length) {
    SCOPED_TRACE(length);
    const std::string path = dir / (std::to_string(length) + ".png");
    fixtures::writeFile(path, gray.substr(0, length));
    FileCheck file;
    checkFile(path, file);
    const bool whole = length == gray.size();
    EXPECT_EQ(file.problem, whole ? FileProblem::None : FileProblem::CutHeader);
    EXPECT_EQ(file.reason, "");
    EXPECT_EQ(file.width, whole ? 5u : 0u);
    EXPECT_EQ(file.height, whole ? 3u : 0u);
  }
}

// The bad inputs found so far, beside the honest 2 x 1 file they are variants of, on either side
// of a pair: none is measured; each file is what its header says, and a header that reads and
// matches its partner's leads to a decode that fails with the loader's reason.
TEST(FileHeader, EveryBadInputOnEitherSideOfAPair) {
  TempDir dir;
  fixtures::writeGray16(dir / "honest.png", 2, 1, {256, 512});
  const std::map<std::string, FileProblem> headerProblems = {
      {"empty_file.png", FileProblem::NotPng},
      {"text_file.png", FileProblem::NotPng},
      {"signature_only.png", FileProblem::CutHeader},
      {"header_cut_short.png", FileProblem::CutHeader},
      {"text_before_header.png", FileProblem::NoHeader},
      // Headers that read and claim another size than the partner's: not decoded.
      {"bomb_100000x100000.png", FileProblem::None},
      {"bomb_2000000000x1.png", FileProblem::None},
      {"zero_width.png", FileProblem::None},
  };
  const std::vector<std::string> names = fixtures::badInputNames();
  ASSERT_GE(names.size(), 20u);
  for (const std::string& name : names)
    for (const bool asGroundTruth : {true, false}) {
      SCOPED_TRACE(name + (asGroundTruth ? " as ground truth" : " as prediction"));
      const std::string bad = fixtures::badInput(name);
      FileCheck alone;
      checkFile(bad, alone);
      PairCheck pair;
      checkPair(asGroundTruth ? bad : dir / "honest.png", asGroundTruth ? dir / "honest.png" : bad,
                pair);
      const FileCheck& file = asGroundTruth ? pair.groundTruth : pair.prediction;
      const FileCheck& partner = asGroundTruth ? pair.prediction : pair.groundTruth;
      EXPECT_FALSE(pair.statistics.measured);
      EXPECT_EQ(partner.problem, FileProblem::None);
      const auto header = headerProblems.find(name);
      if (header != headerProblems.end()) {
        EXPECT_EQ(file.problem, header->second);
        EXPECT_EQ(alone.problem, header->second);
        EXPECT_EQ(file.reason, header->second == FileProblem::NoHeader ? "tEXt" : "");
      } else {
        // The header reads alone; the image does not.
        EXPECT_EQ(alone.problem, FileProblem::None);
        EXPECT_EQ(file.problem, FileProblem::Undecodable);
        EXPECT_FALSE(file.reason.empty());
        try {
          fixtures::loadDepth(bad);
          ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
          EXPECT_EQ(file.reason, e.what());
        }
      }
    }
}

// A ground truth whose depth rises left to right and top to bottom, valid everywhere but the
// top rows, and a prediction made from it sample by sample.
constexpr size_t kW = 64, kH = 32;

uint16_t groundTruthSample(size_t u, size_t v) {
  return v < 8 ? 0 : static_cast<uint16_t>(512 + 24 * u + 40 * v);
}

PairStatistics statisticsOf(const std::function<uint16_t(size_t u, size_t v)>& prediction,
                            PairThumbnails* thumbnails = nullptr) {
  TempDir dir;
  std::vector<uint16_t> gt(kW * kH), pred(kW * kH);
  for (size_t v = 0; v < kH; ++v)
    for (size_t u = 0; u < kW; ++u) {
      gt[v * kW + u] = groundTruthSample(u, v);
      pred[v * kW + u] = prediction(u, v);
    }
  fixtures::writeGray16(dir / "gt.png", kW, kH, gt);
  fixtures::writeGray16(dir / "pred.png", kW, kH, pred);
  PairCheck pair;
  checkPair(dir / "gt.png", dir / "pred.png", pair, nullptr, thumbnails);
  EXPECT_EQ(pair.groundTruth.problem, FileProblem::None);
  EXPECT_EQ(pair.prediction.problem, FileProblem::None);
  EXPECT_TRUE(pair.statistics.measured);
  return pair.statistics;
}

uint16_t dense(size_t u, size_t v) { return groundTruthSample(u, v < 8 ? 8 : v); }

TEST(PairNumbers, EachMistakeFitsBestUndone) {
  const PairStatistics twice =
      statisticsOf([](size_t u, size_t v) { return static_cast<uint16_t>(2 * dense(u, v)); });
  EXPECT_DOUBLE_EQ(twice.ratio, 2.0);
  EXPECT_DOUBLE_EQ(twice.fit, 0.0);  // scale-free
  EXPECT_GT(twice.mirroredFit, 0.05);
  EXPECT_GT(twice.upsideDownFit, 0.05);
  EXPECT_FALSE(twice.copied);
  EXPECT_GT(twice.logCorrelation, 0.99);

  const PairStatistics mirrored =
      statisticsOf([](size_t u, size_t v) { return dense(kW - 1 - u, v); });
  EXPECT_DOUBLE_EQ(mirrored.mirroredFit, 0.0);
  EXPECT_GT(mirrored.fit, 0.05);
  const PairStatistics upsideDown =
      statisticsOf([](size_t u, size_t v) { return dense(u, kH - 1 - v); });
  EXPECT_DOUBLE_EQ(upsideDown.upsideDownFit, 0.0);
  EXPECT_GT(upsideDown.fit, 0.05);
  const PairStatistics turned =
      statisticsOf([](size_t u, size_t v) { return dense(kW - 1 - u, kH - 1 - v); });
  EXPECT_DOUBLE_EQ(turned.turnedFit, 0.0);

  const PairStatistics swapped = statisticsOf([](size_t u, size_t v) {
    const uint16_t s = dense(u, v);
    return static_cast<uint16_t>((s << 8) | (s >> 8));
  });
  EXPECT_DOUBLE_EQ(swapped.byteSwappedFit, 0.0);
  EXPECT_GT(swapped.fit, 0.05);

  const PairStatistics inverse = statisticsOf([](size_t u, size_t v) {
    return static_cast<uint16_t>(std::lround(65536.0 * 64 / dense(u, v)));
  });
  EXPECT_LT(inverse.logCorrelation, -0.99);
}

// A pair of any size from its two samples' functions.
using Samples = std::function<uint16_t(size_t u, size_t v)>;
PairStatistics statisticsOf(size_t w, size_t h, const Samples& groundTruth,
                            const Samples& prediction) {
  TempDir dir;
  std::vector<uint16_t> gt(w * h), pred(w * h);
  for (size_t v = 0; v < h; ++v)
    for (size_t u = 0; u < w; ++u) {
      gt[v * w + u] = groundTruth(u, v);
      pred[v * w + u] = prediction(u, v);
    }
  fixtures::writeGray16(dir / "gt.png", w, h, gt);
  fixtures::writeGray16(dir / "pred.png", w, h, pred);
  PairCheck pair;
  checkPair(dir / "gt.png", dir / "pred.png", pair);
  EXPECT_TRUE(pair.statistics.measured);
  return pair.statistics;
}

// Depths with a texture of their own at every pixel, so that every turn and shift of the frame
// leaves few pixels near their depth; 1 m to 17 m.
uint16_t textured(size_t u, size_t v) {
  return static_cast<uint16_t>(256 + ((u * 7919 + v * 104729 + u * v * 31) % 4096));
}

TEST(PairNumbers, SquareFramesTurnsTranspositionsAndInverse) {
  constexpr size_t kSide = 48;
  struct Case {
    const char* name;
    Samples prediction;
    double PairStatistics::*fit;
  };
  const size_t n = kSide - 1;
  const Case cases[] = {
      // saved turned clockwise: the prediction's (n - v, u) holds the ground truth's (u, v)
      {"clockwise", [n](size_t u, size_t v) { return textured(v, n - u); },
       &PairStatistics::clockwiseFit},
      {"anticlockwise", [n](size_t u, size_t v) { return textured(n - v, u); },
       &PairStatistics::anticlockwiseFit},
      {"transposed", [](size_t u, size_t v) { return textured(v, u); },
       &PairStatistics::transposedFit},
      {"other diagonal", [n](size_t u, size_t v) { return textured(n - v, n - u); },
       &PairStatistics::antiTransposedFit},
      {"inverse",
       [](size_t u, size_t v) {
         return static_cast<uint16_t>(std::lround(65536.0 * 64 / textured(u, v)));
       },
       &PairStatistics::inverseFit},
  };
  double PairStatistics::*const all[] = {
      &PairStatistics::fit,           &PairStatistics::mirroredFit,
      &PairStatistics::upsideDownFit, &PairStatistics::turnedFit,
      &PairStatistics::clockwiseFit,  &PairStatistics::anticlockwiseFit,
      &PairStatistics::transposedFit, &PairStatistics::antiTransposedFit};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PairStatistics s = statisticsOf(kSide, kSide, textured, c.prediction);
    EXPECT_LT(s.*c.fit, 0.01);  // the inverse's rounding leaves a little
    for (double PairStatistics::*other : all) {
      if (other != c.fit) {
        EXPECT_GT(s.*other, 0.05);
      }
    }
    EXPECT_EQ(s.predictionValues, kFewValues + 1);
  }
  // A frame that is not square has no quarter turn or diagonal.
  const PairStatistics wide = statisticsOf(kSide + 1, kSide, textured, textured);
  EXPECT_TRUE(std::isnan(wide.clockwiseFit) && std::isnan(wide.anticlockwiseFit));
  EXPECT_TRUE(std::isnan(wide.transposedFit) && std::isnan(wide.antiTransposedFit));
}

TEST(PairNumbers, ShiftsAreFoundWithTheirAmountAndSign) {
  // Up to 16 px across and 6 down, one axis at a time: a texture this fine gives a search along
  // one axis nothing to follow while the other is off (depth maps are smoother).
  constexpr size_t kWide = 160, kTall = 60;
  const struct { int right, down; } cases[] = {{8, 0}, {-16, 0}, {1, 0}, {0, 6}, {0, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.right) + " right, " + std::to_string(c.down) + " down");
    // The prediction's (u + right, v + down) holds the ground truth's (u, v).
    const PairStatistics s = statisticsOf(kWide, kTall, textured, [&](size_t u, size_t v) {
      const auto x = static_cast<int64_t>(u) - c.right, y = static_cast<int64_t>(v) - c.down;
      return textured(static_cast<size_t>(std::clamp<int64_t>(x, 0, kWide - 1)),
                      static_cast<size_t>(std::clamp<int64_t>(y, 0, kTall - 1)));
    });
    EXPECT_EQ(s.shiftRight, c.right);
    EXPECT_EQ(s.shiftDown, c.down);
    EXPECT_DOUBLE_EQ(s.shiftFit, 0.0);
    EXPECT_GT(s.edgeFit, 0.1);
  }
  // In place, the best shift is some other one, and it fits worse than none.
  const PairStatistics honest = statisticsOf(kWide, kTall, textured, textured);
  EXPECT_DOUBLE_EQ(honest.edgeFit, 0.0);
  EXPECT_GT(honest.shiftFit, 0.1);
  // Under 512 sampled pixels no shift is tried; a frame under 10 pixels each way has none.
  const Samples few = [](size_t u, size_t v) { return u < 16 && v < 31 ? textured(u, v) : 0; };
  const PairStatistics sparse = statisticsOf(kWide, kTall, few, textured);
  EXPECT_EQ(sparse.sampled, 16u * 31);
  EXPECT_TRUE(std::isnan(sparse.shiftFit));
  EXPECT_TRUE(std::isnan(statisticsOf(9, 9, textured, textured).shiftFit));
}

TEST(PairNumbers, DistinctValuesAreCountedUpToAHandful) {
  for (const uint32_t values : {1u, 3u, kFewValues}) {
    const PairStatistics s = statisticsOf(kW, kH, textured, [values](size_t u, size_t) {
      return static_cast<uint16_t>(1000 + 256 * (u % values));
    });
    EXPECT_EQ(s.predictionValues, values);
    EXPECT_EQ(s.groundTruthValues, kFewValues + 1);
  }
}

TEST(PairNumbers, SharesRangesCopiesAndThumbnails) {
  // A sparse prediction, holes in every other column: its share counts before the filling.
  const PairStatistics sparse = statisticsOf(
      [](size_t u, size_t v) { return u % 2 == 0 ? groundTruthSample(u, v) : uint16_t{0}; });
  EXPECT_EQ(sparse.pixels, kW * kH);
  EXPECT_EQ(sparse.groundTruthValid, kW * (kH - 8));
  EXPECT_EQ(sparse.predictionValid, kW * (kH - 8) / 2);
  EXPECT_FALSE(sparse.copied);  // the filled holes don't equal the ground truth

  PairThumbnails thumbnails;
  const PairStatistics copied = statisticsOf(groundTruthSample, &thumbnails);
  EXPECT_TRUE(copied.copied);
  EXPECT_DOUBLE_EQ(copied.fit, 0.0);
  // Percentiles to an eighth of an octave (numpy's: 4.625 and 11.375); the top rows' holes are
  // in no block.
  EXPECT_NEAR(copied.groundTruthNear, 4.625, 0.05 * 4.625);
  EXPECT_NEAR(copied.groundTruthFar, 11.375, 0.05 * 11.375);
  EXPECT_TRUE(std::isnan(thumbnails.groundTruth[0]));
  // Block (row 15, column 31) covers pixels u 62-63, v 30-31.
  const float corner = (512 + 24 * 62.5f + 40 * 30.5f) / 256;
  EXPECT_NEAR(thumbnails.groundTruth[kThumbnailCells - 1], corner, 1e-4);
  EXPECT_NEAR(thumbnails.prediction[kThumbnailCells - 1], corner, 1e-4);
}

// Past kFitSample valid depths the fits look at every stride-th of them in row-major order,
// counted on across rows: rows of odd width with holes, the prediction twice the ground truth at
// the pixels sampled and three times at the others.
TEST(PairNumbers, FitsSampleEveryStrideThValidDepthAcrossRows) {
  constexpr size_t w = 101, h = 99;
  const auto hole = [](size_t u, size_t v) { return (7 * u + 3 * v) % 11 == 0; };
  std::vector<uint16_t> gt(w * h), pred(w * h, 1000);
  size_t valid = 0;
  for (size_t v = 0; v < h; ++v)
    for (size_t u = 0; u < w; ++u)
      if (!hole(u, v)) {
        const auto g = static_cast<uint16_t>(1000 + (u * 13 + v * 7) % 500);
        gt[v * w + u] = g;
        pred[v * w + u] = static_cast<uint16_t>(g * (valid++ % 2 == 0 ? 2 : 3));
      }
  ASSERT_EQ(valid / kFitSample + 1, 2u);  // a stride of two
  TempDir dir;
  fixtures::writeGray16(dir / "gt.png", w, h, gt);
  fixtures::writeGray16(dir / "pred.png", w, h, pred);
  PairCheck pair;
  checkPair(dir / "gt.png", dir / "pred.png", pair);
  ASSERT_TRUE(pair.statistics.measured);
  EXPECT_EQ(pair.statistics.groundTruthValid, valid);
  EXPECT_EQ(pair.statistics.sampled, (valid + 1) / 2);
  EXPECT_DOUBLE_EQ(pair.statistics.ratio, 2.0);
  EXPECT_DOUBLE_EQ(pair.statistics.fit, 0.0);
}

// Few pixels, where a rule's edge decides the number.
TEST(PairNumbers, SmallCountsAtTheirEdges) {
  TempDir dir;
  // 20 depths, one at 1 m: it is the 5th percentile on its own.
  std::vector<uint16_t> near(20, 10 * 256);
  near[7] = 256;
  fixtures::writeGray16(dir / "near.png", 5, 4, near);
  PairCheck pair;
  checkPair(dir / "near.png", dir / "near.png", pair);
  ASSERT_TRUE(pair.statistics.measured);
  EXPECT_NEAR(pair.statistics.groundTruthNear, 1.0, 0.1);
  EXPECT_NEAR(pair.statistics.groundTruthFar, 10.0, 1.0);
  // Exactly the 8 points a log correlation needs: one row of depths under a row of holes.
  std::vector<uint16_t> gt(16, 0), twice(16);
  for (size_t u = 0; u < 8; ++u) gt[8 + u] = static_cast<uint16_t>(256 + 300 * u);
  for (size_t k = 0; k < 16; ++k) twice[k] = static_cast<uint16_t>(2 * gt[8 + k % 8]);
  fixtures::writeGray16(dir / "gt.png", 8, 2, gt);
  fixtures::writeGray16(dir / "twice.png", 8, 2, twice);
  checkPair(dir / "gt.png", dir / "twice.png", pair);
  ASSERT_TRUE(pair.statistics.measured);
  EXPECT_EQ(pair.statistics.groundTruthValid, 8u);
  EXPECT_GT(pair.statistics.logCorrelation, 0.99);
  // Seven are too few.
  gt[15] = 0;
  fixtures::writeGray16(dir / "gt7.png", 8, 2, gt);
  checkPair(dir / "gt7.png", dir / "twice.png", pair);
  ASSERT_TRUE(pair.statistics.measured);
  EXPECT_EQ(pair.statistics.groundTruthValid, 7u);
  EXPECT_TRUE(std::isnan(pair.statistics.logCorrelation));
}

// The depth histogram reaches down to the smallest sample: samples 1 and 2 (1/256 and 2/256 m)
// fall in bins of their own (to an eighth of an octave), an octave apart, on either side.
TEST(PairNumbers, TheDepthHistogramReachesTheSmallestSample) {
  TempDir dir;
  std::map<uint16_t, double> near;
  for (const uint16_t sample : {uint16_t{1}, uint16_t{2}}) {
    fixtures::writeGray16(dir / "one.png", 4, 4, std::vector<uint16_t>(16, sample));
    PairCheck pair;
    checkPair(dir / "one.png", dir / "one.png", pair);
    ASSERT_TRUE(pair.statistics.measured);
    EXPECT_NEAR(pair.statistics.groundTruthNear, sample / 256.0,
                0.07 * sample / 256.0);  // a bin's middle
    EXPECT_NEAR(pair.statistics.predictionFar, sample / 256.0,
                0.07 * sample / 256.0);  // a bin's middle
    near[sample] = pair.statistics.groundTruthNear;
  }
  EXPECT_NEAR(near[2] / near[1], 2.0, 0.01);
}

// Block column c holds the columns u with u * 32 / w == c, for widths that are no multiple of 32
// too: each column's depth is its index, so a block's mean tells its first and last column.
TEST(PairNumbers, ThumbnailBlocksSplitAnyWidth) {
  TempDir dir;
  for (const size_t w : {size_t{33}, size_t{40}, size_t{95}, size_t{64}}) {
    SCOPED_TRACE(w);
    std::vector<uint16_t> gt(w * kThumbnailHeight);
    for (size_t k = 0; k < gt.size(); ++k) gt[k] = static_cast<uint16_t>(256 * (1 + k % w));
    fixtures::writeGray16(dir / "gt.png", w, kThumbnailHeight, gt);
    PairCheck pair;
    PairThumbnails thumbnails;
    checkPair(dir / "gt.png", dir / "gt.png", pair, nullptr, &thumbnails);
    ASSERT_TRUE(pair.statistics.measured);
    for (size_t c = 0; c < static_cast<size_t>(kThumbnailWidth); ++c) {
      double sum = 0;
      size_t count = 0;
      for (size_t u = 0; u < w; ++u)
        if (u * kThumbnailWidth / w == c) {
          sum += static_cast<double>(1 + u);
          ++count;
        }
      const double expected = count == 0 ? std::nan("") : sum / static_cast<double>(count);
      const float got = thumbnails.groundTruth[c];
      if (count == 0) {
        EXPECT_TRUE(std::isnan(got)) << c;
      } else {
        EXPECT_NEAR(got, expected, 1e-4) << c;
        EXPECT_NEAR(thumbnails.prediction[c], expected, 1e-4) << c;
      }
    }
  }
}

// A tall prediction's range comes from every rowStep-th row from the first, its share of depths
// from every row: even rows at 2 m and odd ones at 10 m, one row short of a step of 2 and at it.
TEST(PairNumbers, TallPredictionsRangeFromTheSampledRowsItsShareFromAll) {
  TempDir dir;
  const size_t w = 4;
  for (const size_t h : {size_t{127}, size_t{128}}) {
    SCOPED_TRACE(h);
    std::vector<uint16_t> gt(w * h, 5 * 256), pred(w * h);
    for (size_t k = 0; k < pred.size(); ++k) pred[k] = (k / w) % 2 == 0 ? 2 * 256 : 10 * 256;
    fixtures::writeGray16(dir / "gt.png", w, h, gt);
    fixtures::writeGray16(dir / "pred.png", w, h, pred);
    PairCheck pair;
    checkPair(dir / "gt.png", dir / "pred.png", pair);
    ASSERT_TRUE(pair.statistics.measured);
    EXPECT_EQ(pair.statistics.predictionValid, w * h);
    EXPECT_NEAR(pair.statistics.predictionNear, 2.0, 0.2);
    EXPECT_NEAR(pair.statistics.predictionFar, h < 128 ? 10.0 : 2.0, h < 128 ? 1.0 : 0.2);
  }
}

// The element nth_element puts at count / 2, as bits, so that -0.0 and NaN compare too.
uint32_t nthBits(std::vector<float> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2),
                   values.end());
  uint32_t bits;
  std::memcpy(&bits, &values[values.size() / 2], sizeof bits);
  return bits;
}

TEST(UpperMiddle, PicksNthElementsElementByTheBitsOrByItself) {
  const float inf = INFINITY, nan = NAN, tiny = 1e-45f, denormal = 3e-39f;
  std::vector<std::vector<float>> cases = {
      {7.0f},
      {2.0f, 1.0f},
      {3.0f, 1.0f, 2.0f},
      {0.0f, 0.0f, 0.0f, 0.0f},
      {1.5f, 1.5f, 1.5f, 0.5f, 2.5f, 1.5f},
      {tiny, denormal, 0.0f, tiny, 1e-38f, denormal, 0.0f},
      {1.0f, 1.0000001f, 0.99999994f, 1.0f, 1.0000001f},  // one ulp apart: the last pass decides
      {1.0001220703125f, 1.0f, 1.0f},  // apart in bit 10 alone, the lowest the middle pass sees
      {3e38f, 1.0f, 2.0f, 3.4028235e38f},
      // What the bits can't order: nth_element decides, on the same order of values.
      {1.0f, -2.0f, 3.0f, -0.5f, 0.0f},
      {-0.0f, 0.0f, -0.0f, 0.0f, 1.0f},
      {2.0f, inf, 1.0f, inf, inf},
      {nan, 1.0f, 2.0f, nan, 3.0f, 0.5f},
  };
  std::mt19937 random(11);
  for (const size_t size : {size_t{1000}, size_t{8192}, size_t{8191}}) {
    std::vector<float> values(size), coarse(size);
    std::uniform_real_distribution<float> ratio(0.0f, 3.0f);
    for (size_t k = 0; k < size; ++k) {
      values[k] = ratio(random);
      coarse[k] = std::floor(values[k] * 4.0f) / 4.0f;  // many ties
    }
    cases.push_back(values);
    cases.push_back(coarse);
  }
  std::vector<uint32_t> scratch;
  for (const std::vector<float>& values : cases) {
    std::vector<float> copy = values;
    const float found = upperMiddle(copy.data(), copy.size(), scratch);
    uint32_t bits;
    std::memcpy(&bits, &found, sizeof bits);
    EXPECT_EQ(bits, nthBits(values)) << values.size() << " values from " << values[0];
  }
  EXPECT_TRUE(std::isnan(upperMiddle(nullptr, 0, scratch)));
}

// The prediction is measured row by row as it is decoded, before it is filled: whichever way its
// rows come (the plain path, libpng, interlaced passes), the numbers and the images handed on are
// the same.
TEST(PairNumbers, TheSameWhicheverWayThePredictionsRowsAreDecoded) {
  TempDir dir;
  std::mt19937 random(6);
  const size_t w = 70, h = 90;
  std::vector<uint16_t> gt(w * h), pred(w * h);
  for (size_t i = 0; i < w * h; ++i) {
    gt[i] = static_cast<uint16_t>(random() % 5 == 0 ? 0 : 256 + random() % 20000);
    pred[i] = static_cast<uint16_t>(random() % 3 == 0 ? 0 : 256 + random() % 20000);
  }
  for (size_t u = 0; u < w; ++u) pred[40 * w + u] = 0;  // a row of holes, filled from beside
  fixtures::writeGray16(dir / "gt.png", w, h, gt);
  fixtures::writeGray16(dir / "plain.png", w, h, pred);
  fixtures::writeGray16(dir / "interlaced.png", w, h, pred, true);
  PairCheck plain, interlaced;
  CheckedImages plainImages, interlacedImages;
  PairThumbnails plainThumbnails, interlacedThumbnails;
  checkPair(dir / "gt.png", dir / "plain.png", plain, &plainImages, &plainThumbnails);
  checkPair(dir / "gt.png", dir / "interlaced.png", interlaced, &interlacedImages,
            &interlacedThumbnails);
  ASSERT_TRUE(plain.statistics.measured && interlaced.statistics.measured);
  const PairStatistics &a = plain.statistics, &b = interlaced.statistics;
  EXPECT_EQ(a.predictionValid, b.predictionValid);
  EXPECT_EQ(a.predictionNear, b.predictionNear);
  EXPECT_EQ(a.predictionFar, b.predictionFar);
  EXPECT_EQ(a.sampled, b.sampled);
  EXPECT_EQ(a.fit, b.fit);
  EXPECT_EQ(a.ratio, b.ratio);
  EXPECT_EQ(a.logCorrelation, b.logCorrelation);
  for (int c = 0; c < kThumbnailCells; ++c)
    EXPECT_EQ(plainThumbnails.prediction[static_cast<size_t>(c)],
              interlacedThumbnails.prediction[static_cast<size_t>(c)]);
  size_t valid = 0;
  for (const uint16_t s : pred) valid += s != 0 ? 1 : 0;
  EXPECT_EQ(a.predictionValid, valid);  // counted before the filling
  // Handed on filled, as the metrics fill them, with the holes the filling met where scored.
  ASSERT_TRUE(plainImages.prediction && interlacedImages.prediction);
  const DepthImage filled = loadDepthFilled(InputFile(dir / "plain.png"));
  for (const CheckedImages* images : {&plainImages, &interlacedImages})
    EXPECT_EQ(std::memcmp(images->prediction->data(), filled.data(), w * h * sizeof(float)), 0);
  size_t holes = 0;
  for (size_t i = 0; i < w * h; ++i) holes += gt[i] != 0 && pred[i] == 0 ? 1 : 0;
  EXPECT_EQ(plainImages.predictionHoles, holes);
}

TEST(PairNumbers, OnlyDepthMapsOfOneSizeAreMeasured) {
  TempDir dir;
  fixtures::writeFlat16(dir / "gt.png", 8, 4, 300);
  fixtures::writeFlat16(dir / "small.png", 8, 3, 300);
  fixtures::writeFile(dir / "cut.png", kSignature + header(8, 4, 16, 0) + pngChunk("IDAT", "x"));
  PairCheck pair;
  checkPair(dir / "gt.png", dir / "small.png", pair);
  EXPECT_FALSE(pair.statistics.measured);
  EXPECT_EQ(pair.prediction.height, 3u);
  checkPair(dir / "gt.png", dir / "cut.png", pair);
  EXPECT_FALSE(pair.statistics.measured);
  EXPECT_EQ(pair.prediction.problem, FileProblem::Undecodable);
  EXPECT_EQ(pair.prediction.reason.find(dir.path()),
            std::string::npos);  // said once, by the caller
  EXPECT_FALSE(pair.prediction.reason.empty());
  fixtures::writeFlat16(dir / "holes.png", 8, 4, 0);
  checkPair(dir / "holes.png", dir / "gt.png", pair);
  EXPECT_TRUE(pair.statistics.measured);
  EXPECT_FALSE(pair.statistics.groundTruthHasDepth);
  EXPECT_TRUE(std::isnan(pair.statistics.fit));
}

}  // namespace
