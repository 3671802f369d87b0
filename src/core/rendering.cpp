// Rendering: the colour ramp of depth maps, the error picture of a pair and the ramp pictures.
#include "rendering.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace grendlock {

// Each upper bound equals the next row's lower bound, so an error measure matches at most one row.
// Colours are whole numbers held as float and are cast to bytes on use.
const float LC[10][5] = {
    {0.0f, 0.0625f, 49, 54, 149},   {0.0625f, 0.125f, 69, 117, 180},
    {0.125f, 0.25f, 116, 173, 209}, {0.25f, 0.5f, 171, 217, 233},
    {0.5f, 1.0f, 224, 243, 248},    {1.0f, 2.0f, 254, 224, 144},
    {2.0f, 4.0f, 253, 174, 97},     {4.0f, 8.0f, 244, 109, 67},
    {8.0f, 16.0f, 215, 48, 39},     {16.0f, 1000000000.0f, 165, 0, 38},
};

namespace {

// The colour ramp: eight keys of full or empty channels at edges that are the float running
// sums of the segment widths, each segment with the float reciprocal of its width as slope.
struct Ramp {
  // Segment s runs from edge[s] to edge[s + 1], hence one more edge than slopes.
  float edge[8];
  float slope[7];
};

// The widths add up to 1, the range that depth / scale is clamped to, giving edges near 0, 0.114,
// 0.299, 0.413, 0.587, 0.701, 0.886 and 1.
constexpr float kSegmentWidth[7] = {0.114f, 0.185f, 0.114f, 0.174f, 0.114f, 0.185f, 0.114f};
constexpr double kKey[8][3] = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1},
                               {0, 1, 0}, {0, 1, 1}, {1, 1, 0}, {1, 1, 1}};

constexpr Ramp makeRamp() {
  Ramp r{};
  r.edge[0] = 0.0f;
  for (int s = 0; s < 7; ++s) {
    r.edge[s + 1] = r.edge[s] + kSegmentWidth[s];
    r.slope[s] = 1.0f / kSegmentWidth[s];
  }
  return r;
}

constexpr Ramp kRamp = makeRamp();

// Finds the segment holding x and blends its two end keys, w being the weight of the lower one. At
// x = 0.2065, halfway through segment 1, blue and red mix to (127, 0, 127). An x at or past the
// last edge leaves the loop with s == 7 and is white; so is NaN, because the negated comparison
// stays true for it.
inline Rgb rampColor(float x) {
  int s = 0;
  while (s < 7 && !(x < kRamp.edge[s + 1])) ++s;
  if (s == 7) return Rgb{255, 255, 255};
  const float w = 1.0f - (x - kRamp.edge[s]) * kRamp.slope[s];
  const double wd = w;
  unsigned char c[3];
  for (int k = 0; k < 3; ++k) {
    const double value = (kKey[s + 1][k] * (1.0 - wd) + kKey[s][k] * wd) * 255.0;
    // Truncates rather than rounds, so 127.5 becomes 127.
    c[k] = static_cast<unsigned char>(static_cast<int>(value));
  }
  return Rgb{c[0], c[1], c[2]};
}

}  // namespace

Picture colorPicture(DepthView image, float scale) {
  if (scale <= 1.0f) {
    const float largest = image.largestDepth();
    // The floor of 1.0 keeps the divisor positive even for an image of holes only, whose -1 depths
    // then clamp to black.
    scale = largest < 1.0f ? 1.0f : largest;
  }
  const auto colourOf = [scale](float depth) {
    float x = depth / scale;
    if (x < 0.0f)
      x = 0.0f;
    else if (x > 1.0f)
      x = 1.0f;
    return rampColor(x);
  };
  // A pixel's colour depends on its depth alone, and loaded depths are few distinct multiples
  // of 1/256: each is computed once, on first sight, and looked up after.
  std::vector<Rgb> seen(65536);
  // A separate flag is needed because a black entry in `seen` may be either a computed colour or
  // an unused slot.
  std::vector<bool> known(65536, false);
  const size_t w = static_cast<size_t>(image.width());
  const size_t h = static_cast<size_t>(image.height());
  Picture picture(w, h);
  for (size_t v = 0; v < h; ++v) {
    unsigned char* out = picture.row(v);
    const float* in = image.data() + v * w;
    for (size_t u = 0; u < w; ++u, out += 3) {
      const float depth = in[u];
      const uint32_t k = gridSample(depth);
      Rgb colour;
      // Index 0 stands both for the hole and for depths without a slot of their own. The latter
      // are computed afresh each time; caching them would give them all the colour of the first
      // one seen.
      if (k == 0 && depth != kHoleDepth) {
        colour = colourOf(depth);
      } else {
        if (!known[k]) {  // slot 0 holds the hole's depth
          seen[k] = colourOf(k == 0 ? kHoleDepth : depth);
          known[k] = true;
        }
        colour = seen[k];
      }
      out[0] = colour.red;
      out[1] = colour.green;
      out[2] = colour.blue;
    }
  }
  return picture;
}

Picture errorPicture(DepthView judged, DepthView reference, bool logClasses) {
  if (reference.width() != judged.width() || reference.height() != judged.height())
    throw std::invalid_argument("errorImage: images differ in size");
  const size_t w = static_cast<size_t>(judged.width());
  const size_t h = static_cast<size_t>(judged.height());
  Picture picture(w, h);
  if (w <= 2 || h <= 2) return picture;
  const float* judgedData = judged.data();
  const float* referenceData = reference.data();
  // Border pixels are never evaluated, since their 3 x 3 block would leave the picture, but their
  // neighbours' blocks do paint them. Blocks overlap and later ones overwrite earlier ones, so the
  // scan order is part of the result.
  for (size_t v = 1; v + 1 < h; ++v) {
    for (size_t u = 1; u + 1 < w; ++u) {
      const float d = referenceData[v * w + u];
      if (!isValidDepth(d)) continue;
      const float p = judgedData[v * w + u];
      const float err = std::fabs(p - d);
      Rgb colour{0, 0, 0};
      if (logClasses) {
        // The measure is the smaller of the error in units of 5 percent of the reference and in
        // units of 3. An error of 1.5 at depth 10 gives a = 3 and b = 0.5, hence class [0.5, 1).
        // At reference 0, a is infinite or NaN, the comparison fails and b is taken.
        const double a = static_cast<double>(err) * 20.0 / std::fabs(static_cast<double>(d));
        const double b = static_cast<double>(err) / 3.0;
        const float e = static_cast<float>(a < b ? a : b);
        // A measure that fits no row, such as NaN, leaves the colour black.
        for (const auto& row : LC) {
          if (row[0] <= e && e < row[1])
            colour = Rgb{static_cast<unsigned char>(row[2]), static_cast<unsigned char>(row[3]),
                         static_cast<unsigned char>(row[4])};
        }
      } else if (static_cast<double>(err) > 5.0) {
        colour = Rgb{255, 255, 255};
      } else if (!std::isnan(err)) {  // NaN stays black rather than reach an undefined cast
        // Grey grows linearly up to an error of 5: 2.5 gives a share of 0.5 and grey 127.
        const double share = static_cast<float>(static_cast<double>(err) / 5.0);
        const auto g = static_cast<unsigned char>(static_cast<int>(share * 255.0));
        colour = Rgb{g, g, g};
      }
      for (size_t y = v - 1; y <= v + 1; ++y)
        for (size_t x = u - 1; x <= u + 1; ++x) picture.setPixel(x, y, colour);
    }
  }
  return picture;
}

Picture rampPicture(const double* values, size_t width, size_t height, double top,
                    const ColourRamp& ramp, unsigned char missing) {
  const size_t knots = ramp.knots.size();
  if (knots == 0 || ramp.colours.size() != knots || ramp.slopes.size() != knots)
    throw std::invalid_argument("a knot, a colour and a slope each");
  Picture picture(width, height);
  for (size_t v = 0; v < height; ++v) {
    unsigned char* rgb = picture.row(v);
    for (size_t u = 0; u < width; ++u, rgb += 3) {
      const double value = values[v * width + u];
      // Must precede the share, where a NaN would turn into 0 and take the colour of the ramp's
      // start.
      if (std::isnan(value)) {
        rgb[0] = rgb[1] = rgb[2] = missing;
        continue;
      }
      double share = top > 0 ? value / top : value * 0.0;
      // An infinite value times 0, or infinity over infinity, is NaN, which the clamp below would
      // let through.
      if (std::isnan(share)) share = 0.0;
      share = share < 0.0 ? 0.0 : (share > 1.0 ? 1.0 : share);
      size_t j = 0;
      while (j + 1 < knots && ramp.knots[j + 1] <= share) ++j;
      // With knots 0, 0.5 and 1, a share of 0.75 stops at j = 1 with offset 0.25. A share of 1
      // reaches the last knot with offset 0, so its colour comes out exactly.
      const double offset = share - ramp.knots[j];
      // Nothing clamps the channel before the cast, so the ramp's colours and slopes must keep it
      // within 0 to 255.
      for (size_t c = 0; c < 3; ++c)
        rgb[c] = static_cast<unsigned char>(
            std::nearbyint(ramp.slopes[j][c] * offset + ramp.colours[j][c]));
    }
  }
  return picture;
}

}  // namespace grendlock
