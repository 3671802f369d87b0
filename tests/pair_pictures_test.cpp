// Tests of the report's pictures drawn from files: the renderings' very pixels, quickly encoded,
// in pair order on any number of threads, and each failure as loading its file words it.
#include "pair_pictures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <png++/png.hpp>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "png_input.h"

using namespace grendlock;

namespace {

using fixtures::TempDir;

// The pixels of a PNG file, as libpng reads them back.
std::vector<unsigned char> pixelsOf(const std::string& png) {
  // Goes through libpng rather than the project's own decoder, and gives three bytes per pixel,
  // row by row from the top, so a 40 by 23 picture yields 2760 bytes to compare with a rendering's
  // bytes().
  std::istringstream in(png);
  png::image<png::rgb_pixel> image;
  image.read_stream(in);
  std::vector<unsigned char> bytes;
  for (size_t v = 0; v < image.get_height(); ++v)
    for (size_t u = 0; u < image.get_width(); ++u) {
      const png::rgb_pixel p = image.get_pixel(u, v);
      bytes.insert(bytes.end(), {p.red, p.green, p.blue});
    }
  return bytes;
}

TEST(DrawPairs, TheRenderingsPixelsInPairOrder) {
  TempDir dir;
  // The fixed seed makes every run draw the same samples.
  std::mt19937 random(4);
  std::vector<std::pair<std::string, std::string>> paths;
  const size_t sizes[][2] = {{1, 1}, {3, 3}, {40, 23}, {97, 41}, {5, 60}};
  for (size_t k = 0; k < 5; ++k) {
    const size_t w = sizes[k][0], h = sizes[k][1];
    std::vector<uint16_t> gt(w * h), pred(w * h);
    std::uniform_int_distribution<int> sample(0, k == 3 ? 300 : 20000);  // pair 3 below 1 m
    for (size_t i = 0; i < w * h; ++i) {
      // Zero samples are the holes: at least about a third of the ground truth and a quarter of
      // the prediction. Pair 4's prediction is zero throughout, so hole filling has no depth to
      // start from there.
      gt[i] = static_cast<uint16_t>(random() % 3 == 0 ? 0 : sample(random));
      pred[i] = static_cast<uint16_t>(k == 4 || random() % 4 == 0 ? 0 : sample(random));
    }
    const std::string name = std::to_string(k) + ".png";
    fixtures::writeGray16(dir / ("gt" + name), w, h, gt);
    fixtures::writeGray16(dir / ("pred" + name), w, h, pred, k == 2);  // one interlaced
    paths.emplace_back(dir / ("gt" + name), dir / ("pred" + name));
  }
  // Five pairs on one worker, on fewer workers than pairs and on more workers than pairs; the
  // result must be the same each time.
  for (const unsigned workers : {1u, 3u, 16u}) {
    const std::vector<DrawnPair> drawn = drawPairs(paths, workers, kQuickPng);
    ASSERT_EQ(drawn.size(), paths.size());
    for (size_t k = 0; k < paths.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "pair " << k << ", " << workers << " workers");
      // Checked before the pictures are decoded, so that a failed pair shows its reason rather
      // than a PNG error.
      ASSERT_FALSE(drawn[k].failed) << drawn[k].reason;
      const DepthImage gt = loadDepth(InputFile(paths[k].first));
      const DepthImage pred = loadDepth(InputFile(paths[k].second));
      const DepthImage filled = loadDepthFilled(InputFile(paths[k].second));
      // All three depth pictures share the ground truth's largest depth as their scale, whatever
      // the prediction's own range is.
      const float scale = gt.largestDepth();
      EXPECT_EQ(pixelsOf(drawn[k].groundTruth), colorPicture(gt, scale).bytes());
      EXPECT_EQ(pixelsOf(drawn[k].prediction), colorPicture(pred, scale).bytes());
      EXPECT_EQ(pixelsOf(drawn[k].filled), colorPicture(filled, scale).bytes());
      // The errors are those of the filled prediction, not of the prediction as loaded.
      EXPECT_EQ(pixelsOf(drawn[k].errors), errorPicture(filled, gt, true).bytes());
    }
  }
  EXPECT_TRUE(drawPairs({}, 4, kQuickPng).empty());
}

TEST(DrawPairs, EachFailureAsLoadingItsFileWordsIt) {
  TempDir dir;
  // The wide file differs from the good one in width alone and the tall one in height alone, so a
  // comparison that forgot either dimension would let one of them pass.
  fixtures::writeFlat16(dir / "good.png", 4, 3, 512);
  fixtures::writeFlat16(dir / "wide.png", 5, 3, 512);
  fixtures::writeFlat16(dir / "tall.png", 4, 4, 512);
  fixtures::writeFile(dir / "text.png", "not a picture");
  // The expected error and reason come from loading the file directly; -1 with an empty reason
  // stands for a file that loads.
  const auto reasonOf = [](const std::string& path) {
    try {
      loadDepth(InputFile(path));
    } catch (const InputError& e) {
      return std::make_pair(e.error(), e.reason());
    }
    return std::make_pair(-1, std::string());
  };
  const std::string good = dir / "good.png";
  // The failing file is the ground truth in pair 0 and the prediction in pair 1. The good pair
  // sits between failing ones, to show that a failure stays with its own pair.
  const std::vector<std::pair<std::string, std::string>> paths = {{dir / "missing.png", good},
                                                                  {good, dir / "text.png"},
                                                                  {good, good},
                                                                  {good, dir / "wide.png"},
                                                                  {dir / "tall.png", good}};
  const std::vector<DrawnPair> drawn = drawPairs(paths, 2, kQuickPng);
  ASSERT_EQ(drawn.size(), 5u);
  for (size_t k = 0; k < 2; ++k) {
    const std::string& failing = k == 0 ? paths[0].first : paths[1].second;
    const auto [error, reason] = reasonOf(failing);
    EXPECT_TRUE(drawn[k].failed);
    EXPECT_EQ(drawn[k].path, failing);
    EXPECT_EQ(drawn[k].error, error);
    EXPECT_EQ(drawn[k].reason, reason);
  }
  // Pins the actual error number, where the loop above only checks that both ways of loading
  // agree.
  EXPECT_EQ(drawn[0].error, ENOENT);
  EXPECT_FALSE(drawn[2].failed);
  for (size_t k : {3u, 4u}) {  // in width, in height
    EXPECT_TRUE(drawn[k].failed) << k;
    // Both files load here and only their sizes disagree, so no single path is blamed.
    EXPECT_TRUE(drawn[k].path.empty()) << k;
    EXPECT_EQ(drawn[k].reason, "the ground truth and the prediction differ in size") << k;
  }
}

}  // namespace
