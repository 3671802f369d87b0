// Tests of the colour rendering, the error image and the ramp pictures, against the model.
#include "rendering.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "fixtures.h"
#include "reference_model.h"

using namespace grendlock;

namespace {

using fixtures::imageOf;
using fixtures::randomDepths;
using fixtures::TempDir;

// The pixels through pixel(), so that the accessor is checked against the rows' layout too.
std::vector<uint8_t> rgbBytes(const Picture& picture) {
  std::vector<uint8_t> bytes;
  for (size_t v = 0; v < picture.height(); ++v)
    for (size_t u = 0; u < picture.width(); ++u) {
      const Rgb p = picture.pixel(u, v);
      bytes.insert(bytes.end(), {p.red, p.green, p.blue});
    }
  EXPECT_EQ(bytes, picture.bytes());
  return bytes;
}

// ---------------------------------------------------------------- colour rendering

TEST(ColorImage, RampAtScaleTen) {
  struct Case {
    float sample;
    uint8_t r, g, b;
  };
  const std::vector<Case> cases = {
      {-1.0f, 0, 0, 0},       {0.0f, 0, 0, 0},      {0.57f, 0, 0, 127},    {1.14f, 0, 0, 255},
      {2.0f, 118, 0, 136},    {2.99f, 255, 0, 0},   {5.0f, 127, 127, 127}, {7.01f, 0, 255, 255},
      {8.0f, 136, 255, 118},  {8.86f, 254, 255, 0}, {9.5f, 255, 255, 143}, {10.0f, 255, 255, 255},
      {12.0f, 255, 255, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    const Rgb p = colorPicture(imageOf(1, 1, {c.sample}), 10.0f).pixel(0, 0);
    EXPECT_EQ(p.red, c.r);
    EXPECT_EQ(p.green, c.g);
    EXPECT_EQ(p.blue, c.b);
  }
}

TEST(ColorImage, ScaleChoice) {
  // 37.2 is the largest sample: with scale 0.5 or 1.0 it is the scale and renders white.
  for (float scale : {1.0f, 0.5f, 0.0f, -1.0f}) {
    const Rgb p = colorPicture(imageOf(2, 1, {37.2f, 3.0f}), scale).pixel(0, 0);
    EXPECT_EQ(p.red + p.green + p.blue, 3 * 255) << scale;
  }
  // Just above 1.0 the given scale holds: 3.0 is beyond it.
  EXPECT_EQ(colorPicture(imageOf(2, 1, {37.2f, 3.0f}), 1.0001f).pixel(1, 0).red, 255);
  // Samples all at most 1.0 (or invalid) use 1.0; only holes render black.
  EXPECT_EQ(rgbBytes(colorPicture(imageOf(2, 1, {0.5f, -1.0f}), -1.0f)),
            (std::vector<uint8_t>{127, 127, 127, 0, 0, 0}));
  EXPECT_EQ(rgbBytes(colorPicture(imageOf(2, 2, {-1, -1, -1, -1}), -1.0f)),
            std::vector<uint8_t>(12, 0));
  EXPECT_EQ(colorPicture(imageOf(0, 0, {}), -1.0f).width(), 0u);
}

TEST(ColorImage, MatchesTheModel) {
  std::mt19937 rng(5);
  for (float scale : {-1.0f, 1.0f, 30.5f, 80.0f, 255.0f}) {
    std::vector<float> d = randomDepths(rng, 97, 41, 0.2);
    d[3] = 0.0f;
    d[4] = -0.0f;
    EXPECT_EQ(rgbBytes(colorPicture(imageOf(97, 41, d), scale)),
              model::colorPixels(d, 97, 41, scale))
        << scale;
  }
  // Every sample value once, at a shared scale.
  std::vector<float> all(65536);
  for (size_t s = 0; s < all.size(); ++s) all[s] = model::sampleToDepth(static_cast<uint16_t>(s));
  for (float scale : {-1.0f, 17.0f, 100.0f})
    EXPECT_EQ(rgbBytes(colorPicture(imageOf(256, 256, all), scale)),
              model::colorPixels(all, 256, 256, scale));
  // One of the few ramp positions where a weight in double instead of float changes a colour.
  const std::vector<float> rare = {20000.0f / 256, 152.0f / 256};
  EXPECT_EQ(rgbBytes(colorPicture(imageOf(2, 1, rare), 0.0f)),
            model::colorPixels(rare, 2, 1, 0.0f));
}

// ---------------------------------------------------------------- error image

Rgb errorColour(float d, float p, bool logClasses) {
  DepthImage judged(3, 3, p);
  DepthImage reference(3, 3, d);
  return errorPicture(judged, reference, logClasses).pixel(1, 1);
}

TEST(ErrorImage, ClassesAndGreyLevels) {
  struct Case {
    float d, p;
    bool logClasses;
    uint8_t r, g, b;
  };
  const std::vector<Case> cases = {
      {10, 10, true, 49, 54, 149},       {10, 10.2f, true, 69, 117, 180},
      {10, 10.5f, true, 116, 173, 209},  {10, 11, true, 171, 217, 233},
      {10, 12, true, 224, 243, 248},     {40, 43, true, 254, 224, 144},
      {1, 7, true, 253, 174, 97},        {2, 2.1f, true, 49, 54, 149},
      {100, 200, true, 165, 0, 38},      {10, 13, true, 254, 224, 144},
      {10, -1, true, 253, 174, 97},      {0, 0, true, 49, 54, 149},
      {1, 3000000001.0f, true, 0, 0, 0}, {10, 10, false, 0, 0, 0},
      {10, 11, false, 51, 51, 51},       {10, 12.5f, false, 127, 127, 127},
      {10, 15, false, 255, 255, 255},    {10, 16, false, 255, 255, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.d << " " << c.p << " " << c.logClasses);
    const Rgb colour = errorColour(c.d, c.p, c.logClasses);
    EXPECT_EQ(colour.red, c.r);
    EXPECT_EQ(colour.green, c.g);
    EXPECT_EQ(colour.blue, c.b);
  }
}

TEST(ErrorImage, BlocksBordersAndPaintingOrder) {
  // Too small to evaluate anything.
  EXPECT_EQ(rgbBytes(errorPicture(DepthImage(2, 5, 9.0f), DepthImage(2, 5, 1.0f), true)),
            std::vector<uint8_t>(30, 0));
  // A 3 x 3 image takes its centre's colour everywhere, or stays black.
  const auto centre =
      rgbBytes(errorPicture(DepthImage(3, 3, 10.0f), DepthImage(3, 3, 10.0f), true));
  for (size_t k = 0; k < centre.size(); k += 3) EXPECT_EQ(centre[k], 49);
  DepthImage invalidCentre(3, 3, 10.0f);
  invalidCentre.data()[4] = -1.0f;
  EXPECT_EQ(rgbBytes(errorPicture(DepthImage(3, 3, 10.0f), invalidCentre, true)),
            std::vector<uint8_t>(27, 0));
  // (1, 1) and (2, 2) evaluated; the later block wins where they overlap.
  DepthImage reference(5, 5, -1.0f);
  reference.data()[1 * 5 + 1] = 10.0f;
  reference.data()[2 * 5 + 2] = 10.0f;
  reference.data()[0] = 10.0f;  // on the border: never evaluated
  DepthImage judged(5, 5, 10.0f);
  judged.data()[2 * 5 + 2] = 100.0f;
  const Picture picture = errorPicture(judged, reference, true);
  for (int v = 0; v < 5; ++v)
    for (int u = 0; u < 5; ++u) {
      const int expected = (u >= 1 && u <= 3 && v >= 1 && v <= 3) ? 165
                           : (u <= 2 && v <= 2)                   ? 49
                                                                  : 0;
      EXPECT_EQ(picture.pixel(u, v).red, expected) << u << "," << v;
    }
}

TEST(ErrorImage, RefusesImagesOfUnequalSize) {
  EXPECT_THROW(errorPicture(DepthImage(4, 3, 1.0f), DepthImage(3, 4, 1.0f), true),
               std::invalid_argument);
  EXPECT_THROW(errorPicture(DepthImage(3, 4, 1.0f), DepthImage(3, 5, 1.0f), false),
               std::invalid_argument);
}

TEST(ErrorImage, MatchesTheModel) {
  std::mt19937 rng(3);
  for (int k = 0; k < 6; ++k) {
    const int w = 3 + k * 37, h = 3 + k * 11;
    const std::vector<float> ref = randomDepths(rng, w, h, 0.8);
    std::vector<float> img = randomDepths(rng, w, h, 0.05);
    for (size_t i = 0; i < img.size(); i += 7)  // errors in every class
      if (ref[i] >= 0) img[i] = ref[i] + static_cast<float>((i % 40)) * 0.5f;
    for (bool logClasses : {true, false})
      EXPECT_EQ(rgbBytes(errorPicture(imageOf(w, h, img), imageOf(w, h, ref), logClasses)),
                model::errorPixels(img, ref, w, h, logClasses))
          << w << " x " << h << " " << logClasses;
  }
}

// ---------------------------------------------------------------- ramp pictures

// A two-segment ramp: the shares where a channel lands halfway round to even, NaN is the missing
// grey, and what is no share (infinity, below 0, a top of 0) is clamped as np.interp's callers do.
TEST(RampPicture, InterpolatesClampsAndRoundsHalfToEven) {
  const ColourRamp ramp{{0.0, 0.5, 1.0},
                        {{{0, 10, 255}}, {{101, 20, 0}}, {{255, 255, 255}}},
                        {{{202, 20, -510}}, {{308, 470, 510}}, {{0, 0, 0}}}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value, top;
    Rgb rgb;
  };
  for (const Case& c : {Case{0.25, 1.0, {50, 15, 128}},    // 50.5 down, 127.5 up: to even
                        Case{1.5, 3.0, {101, 20, 0}},      // a knot itself
                        Case{0.75, 1.0, {178, 138, 128}},  // 137.5 and 127.5 up: to even
                        Case{inf, 1.0, {255, 255, 255}}, Case{-2.0, 1.0, {0, 10, 255}},
                        Case{5.0, 0.0, {0, 10, 255}}, Case{nan, 1.0, {9, 9, 9}}}) {
    const Rgb got = rampPicture(&c.value, 1, 1, c.top, ramp, 9).pixel(0, 0);
    EXPECT_EQ(std::vector<int>({got.red, got.green, got.blue}),
              std::vector<int>({c.rgb.red, c.rgb.green, c.rgb.blue}))
        << c.value << " / " << c.top;
  }
  EXPECT_THROW(rampPicture(nullptr, 0, 0, 1.0, ColourRamp{}, 0), std::invalid_argument);
}

}  // namespace
