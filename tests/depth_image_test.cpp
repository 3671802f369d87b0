// Tests of DepthImage: copying and hole filling, checked against the independent model.
#include "depth_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "reference_model.h"

using namespace grendlock;

namespace {

using fixtures::depths;
using fixtures::imageOf;
using fixtures::kNaN;
using fixtures::randomDepths;
using fixtures::sameBits;

TEST(Copy, IsDeep) {
  DepthImage original = imageOf(3, 1, {-1.0f, 2.0f, -1.0f});
  DepthImage copy = original.copy();
  EXPECT_NE(copy.data(), original.data());
  EXPECT_EQ(copy.width(), 3);
  EXPECT_EQ(copy.height(), 1);
  copy.fillHoles();
  EXPECT_TRUE(sameBits(depths(copy), {2.0f, 2.0f, 2.0f}));
  EXPECT_TRUE(sameBits(depths(original), {-1.0f, 2.0f, -1.0f}));
  const DepthImage empty(0, 7, 1.0f);
  const DepthImage emptyCopy = empty.copy();
  EXPECT_EQ(emptyCopy.pixelCount(), 0u);
  EXPECT_EQ(emptyCopy.data(), nullptr);
  EXPECT_EQ(emptyCopy.height(), 7);
}

// The buffer changes hands whole: a moved-from image, one that released its buffer and one
// assigned over are left without a pixel and free nothing twice (the sanitizers see to that).
TEST(Ownership, MovesAndReleasesTheBuffer) {
  DepthImage first = imageOf(2, 2, {1.0f, 2.0f, 3.0f, 4.0f});
  const float* buffer = first.data();
  DepthImage moved(std::move(first));
  EXPECT_EQ(moved.data(), buffer);
  EXPECT_EQ(first.data(), nullptr);  // NOLINT(bugprone-use-after-move): its state is specified
  EXPECT_EQ(first.width(), 0);
  EXPECT_EQ(first.height(), 0);

  DepthImage target(5, 5, 9.0f);
  target = std::move(moved);  // the 5 x 5 buffer is freed
  EXPECT_EQ(target.data(), buffer);
  EXPECT_EQ(target.width(), 2);
  EXPECT_EQ(moved.pixelCount(), 0u);  // NOLINT(bugprone-use-after-move)

  const grendlock::DepthView view = target;
  EXPECT_EQ(view.data(), buffer);
  EXPECT_EQ(view.width(), 2);
  EXPECT_EQ(view.height(), 2);
  EXPECT_EQ(view.largestDepth(), 4.0f);

  float* released = target.release();
  EXPECT_EQ(released, buffer);
  EXPECT_EQ(target.data(), nullptr);
  EXPECT_EQ(target.pixelCount(), 0u);
  EXPECT_EQ(released[3], 4.0f);
  std::free(released);
  EXPECT_EQ(DepthImage(0, 3, 1.0f).release(), nullptr);
}

// An image made with buffers hands its buffer back when it ends, whichever way (destroyed,
// assigned over, moved from and then destroyed), and the next image of that very pixel count
// takes it; the most recent `keep` are kept, a released buffer is the caller's alone.
TEST(PairBuffers, HandBackAndReuseImageBuffers) {
  PairBuffers buffers(2);
  const float* first;
  {
    DepthImage image = DepthImage::uninitialized(4, 3, &buffers);
    first = image.data();
  }
  {
    DepthImage again = DepthImage::uninitialized(3, 4, &buffers);  // 12 depths too
    EXPECT_EQ(again.data(), first);
    DepthImage other = DepthImage::uninitialized(5, 3, &buffers);
    EXPECT_NE(other.data(), first);
    DepthImage moved(std::move(again));  // the buffer goes back once, with `moved`
    other = DepthImage::uninitialized(1, 1, &buffers);
  }
  // Kept now, oldest first: the 5 x 3, the 4 x 3 (and the 1 x 1 pushed the 5 x 3 out).
  DepthImage a = DepthImage::uninitialized(4, 3, &buffers);
  EXPECT_EQ(a.data(), first);
  DepthImage b = DepthImage::uninitialized(4, 3, &buffers);
  EXPECT_NE(b.data(), first);
  float* released = a.release();
  std::free(released);  // a buffer kept as well would be freed twice: the sanitizers see it
  const DepthImage filled = DepthImage::filledFrom(
      4, 3, [](size_t v, float* row) { std::fill(row, row + 4, v == 1 ? 2.0f : -1.0f); }, nullptr,
      &buffers);
  EXPECT_TRUE(sameBits(depths(filled), std::vector<float>(12, 2.0f)));
}

// A file's buffer: the smallest kept one that holds it, else the largest; small ones aren't kept.
TEST(PairBuffers, HandOutTheBytesThatFitBest) {
  PairBuffers buffers(3);
  for (const size_t room :
       {std::size_t{100} << 10, std::size_t{400} << 10, std::size_t{200} << 10}) {
    std::string bytes;
    bytes.reserve(room);
    buffers.keep(std::move(bytes));
  }
  std::string tiny(100, 'x');
  buffers.keep(std::move(tiny));
  const std::string fits = buffers.bytes(150 << 10);
  EXPECT_TRUE(fits.empty());
  EXPECT_GE(fits.capacity(), std::size_t{200} << 10);
  EXPECT_LT(fits.capacity(), std::size_t{400} << 10);
  EXPECT_GE(buffers.bytes(1 << 30).capacity(), std::size_t{400} << 10);  // none fits: the largest
  EXPECT_GE(buffers.bytes(1).capacity(), std::size_t{100} << 10);
  EXPECT_LT(buffers.bytes(1).capacity(), std::size_t{100} << 10);  // the tiny one was not kept
}

// A full pool keeps the most recent buffers, an image's assigned over included, and frees the
// oldest: it holds `keep` of each kind, whatever the sizes. The heap would hand a freed block
// straight back to the next allocation of its size, which would look like a kept one: blocks of
// every size are taken from it first.
TEST(PairBuffers, KeepTheMostRecentAndFreeTheOldest) {
  PairBuffers buffers(2);
  std::vector<float*> given;
  for (const size_t count : {4, 8, 12}) {
    given.push_back(static_cast<float*>(std::malloc(count * sizeof(float))));
    buffers.keep(given.back(), count);
  }
  {
    DepthImage image = DepthImage::uninitialized(16, 1, &buffers);  // the 8 go now
    given.push_back(image.data());
    image = DepthImage();  // an image assigned over hands its buffer back as well
  }
  std::vector<void*> taken;
  for (const size_t count : {4, 8, 12, 16}) taken.push_back(std::malloc(count * sizeof(float)));
  EXPECT_EQ(buffers.depths(12), given[2]);
  EXPECT_EQ(buffers.depths(16), given[3]);
  float* const fresh[] = {buffers.depths(4), buffers.depths(8)};
  EXPECT_NE(fresh[0], given[0]);
  EXPECT_NE(fresh[1], given[1]);
  for (float* p : {given[2], given[3], fresh[0], fresh[1]}) std::free(p);
  for (void* p : taken) std::free(p);

  // Files' bytes: the most recent `keep` too, each handed out empty, its bytes stale.
  for (const size_t size :
       {std::size_t{100} << 10, std::size_t{200} << 10, std::size_t{300} << 10}) {
    std::string bytes(size, 'x');
    buffers.keep(std::move(bytes));
  }
  for (const size_t room : {std::size_t{200} << 10, std::size_t{300} << 10, std::size_t{0}}) {
    const std::string bytes = buffers.bytes(1);
    EXPECT_TRUE(bytes.empty());
    EXPECT_GE(bytes.capacity(), room);
    EXPECT_LT(bytes.capacity(), room + (std::size_t{64} << 10));
  }
}

TEST(Construction, RefusesNegativeSizes) {
  EXPECT_THROW(DepthImage(-1, 2, 0.0f), std::invalid_argument);
  EXPECT_THROW(DepthImage::uninitialized(2, -1), std::invalid_argument);
  EXPECT_THROW(DepthImage::filledFrom(-2, 1, [](size_t, float*) {}), std::invalid_argument);
}

// The shared depth rules at their edges: each stage relies on exactly these.
TEST(DepthRules, Edges) {
  EXPECT_TRUE(isValidDepth(0.0f));
  EXPECT_TRUE(isValidDepth(-0.0f));
  EXPECT_TRUE(isValidDepth(INFINITY));
  EXPECT_FALSE(isValidDepth(-1.0f));
  EXPECT_FALSE(isValidDepth(kNaN));
  EXPECT_FALSE(isPositiveFinite(0.0f));
  EXPECT_FALSE(isPositiveFinite(-0.0f));
  EXPECT_FALSE(isPositiveFinite(INFINITY));
  EXPECT_FALSE(isPositiveFinite(kNaN));
  EXPECT_TRUE(isPositiveFinite(1e-45f));
  EXPECT_TRUE(isPositiveFinite(3.4e38f));
  EXPECT_EQ(sampleDepth(0), kHoleDepth);
  EXPECT_EQ(sampleDepth(1), 1.0f / 256);
  EXPECT_EQ(sampleDepth(65535), 65535.0f / 256);
  for (uint32_t s : {1u, 255u, 256u, 12345u, 65535u}) EXPECT_EQ(gridSample(sampleDepth(s)), s);
  EXPECT_EQ(gridSample(kHoleDepth), 0u);
  EXPECT_EQ(gridSample(1.0f / 512), 0u);      // below the grid
  EXPECT_EQ(gridSample(65536.0f / 256), 0u);  // above it
  EXPECT_EQ(gridSample(1.5f / 256), 0u);      // between two samples
  EXPECT_EQ(gridSample(kNaN), 0u);
}

// ---------------------------------------------------------------- hole filling

TEST(FillHoles, Examples) {
  const float X = -1.0f;
  struct Case {
    int w, h;
    std::vector<float> in, out;
  };
  const std::vector<Case> cases = {
      {6, 1, {X, 3, X, X, 7, X}, {3, 3, 3, 3, 7, 7}},
      {3, 1, {4, X, 2}, {4, 2, 2}},
      {3, 1, {2, X, 2}, {2, 2, 2}},
      {3, 1, {X, X, 7}, {7, 7, 7}},
      {7,
       5,
       {X, 2, X, X, 3, X, X, X, X, X, X, X, X, X, 5, X, 1, X,
        X, X, 4, X, X, X, X, X, X, X, X, X, X, X, X, X, X},
       {2, 2, 2, 2, 3, 3, 3, X, X, X, X, X, X, X, 5, 1, 1, 1,
        1, 1, 4, 5, 1, 1, 1, 1, 1, 4, 5, 1, 1, 1, 1, 1, 4}},
      {3,
       5,
       {X, X, X, 1, X, 3, X, X, X, X, X, X, 9, X, X},
       {1, 1, 3, 1, 1, 3, X, X, X, X, X, X, 9, 9, 9}},
      {1, 5, {X, 2, X, 5, X}, {2, 2, X, 5, 5}},
      {6, 1, {kNaN, 0.5f, -2.5f, -0.0f, kNaN, 6}, {0.5f, 0.5f, -0.0f, -0.0f, -0.0f, 6}},
      {3, 1, {0.0f, X, -0.0f}, {0.0f, 0.0f, -0.0f}},  // neither smaller: the left one
      {4, 2, {X, kNaN, X, -3.0f, X, X, X, X}, {X, kNaN, X, -3.0f, X, X, X, X}},
      {0, 3, {}, {}},
      {4, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
    DepthImage image = imageOf(c.w, c.h, c.in);
    image.fillHoles();
    EXPECT_TRUE(sameBits(depths(image), c.out));
    const DepthImage source = imageOf(c.w, c.h, c.in);
    const DepthImage filled = DepthImage::filledCopy(source);
    EXPECT_EQ(filled.width(), c.w);
    EXPECT_EQ(filled.height(), c.h);
    EXPECT_TRUE(sameBits(depths(filled), c.out));
    EXPECT_TRUE(sameBits(depths(source), c.in));
  }
}

// The fills also count the holes where a reference of the same size (a sparse ground truth) is
// valid, whichever of their paths (blocks of valid depths skipped, runs, rows of holes) meets them.
TEST(FillHoles, MatchesTheModel) {
  std::mt19937 rng(11);
  const int sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {17, 13}, {64, 48}, {300, 91}};
  for (const auto& size : sizes)
    for (double holes : {0.0, 0.005, 0.03, 0.1, 0.6, 0.97, 1.0}) {
      std::vector<float> d = randomDepths(rng, size[0], size[1], holes);
      const DepthImage reference =
          imageOf(size[0], size[1], randomDepths(rng, size[0], size[1], 0.5));
      uint64_t expected = 0;
      for (size_t i = 0; i < d.size(); ++i)
        expected += !isValidDepth(d[i]) && isValidDepth(reference.data()[i]) ? 1 : 0;
      DepthImage image = imageOf(size[0], size[1], d);
      HoleCount copyCount{reference}, inPlaceCount{reference};
      const DepthImage filled = DepthImage::filledCopy(image, &copyCount);
      image.fillHoles(&inPlaceCount);
      model::fillHoles(d, size[0], size[1]);
      ASSERT_TRUE(sameBits(depths(image), d)) << size[0] << " x " << size[1] << " holes " << holes;
      ASSERT_TRUE(sameBits(depths(filled), d)) << size[0] << " x " << size[1] << " holes " << holes;
      EXPECT_EQ(copyCount.holes, expected);
      EXPECT_EQ(inPlaceCount.holes, expected);
    }
  // A reference of another size counts nothing, and the filling is unchanged.
  const DepthImage other(2, 1, 1.0f);
  HoleCount count{other};
  const DepthImage filled = DepthImage::filledCopy(imageOf(3, 1, {-1.0f, 2.0f, -1.0f}), &count);
  EXPECT_EQ(count.holes, 0u);
  EXPECT_TRUE(sameBits(depths(filled), {2.0f, 2.0f, 2.0f}));
}

}  // namespace
