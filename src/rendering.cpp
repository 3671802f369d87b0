// Rendering: the colour ramp of depth maps, the error image of a pair and the PNG encoder.
#include "rendering.h"

#include <cerrno>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "depth_image.h"
#include "file_system.h"

namespace grendlock {

// The rows meet edge to edge, so a measure falls in at most one of them. Zero lands in the first
// row. A NaN, or a value of 1000000000 or more, falls in none and leaves the pixel black.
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
  float edge[8];
  float slope[7];
};

// Segment s runs from kKey[s] to kKey[s + 1], so there is one key more than there are widths. The
// widths add up to about 1, the range that colorImage clamps to.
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

// Finds the first segment whose upper edge lies above x and blends its two keys. The negated
// comparison also holds for NaN, so NaN walks past the last segment and comes out white, like any
// x at or beyond the last edge.
inline png::rgb_pixel rampColor(float x) {
  int s = 0;
  while (s < 7 && !(x < kRamp.edge[s + 1])) ++s;
  if (s == 7) return png::rgb_pixel(255, 255, 255);
  // Weight of the segment's lower key: 1 at its own edge, falling to 0 at the next. For x = 0.057
  // in the first segment it is about 0.5, halfway from black to blue.
  const float w = 1.0f - (x - kRamp.edge[s]) * kRamp.slope[s];
  const double wd = w;
  unsigned char c[3];
  for (int k = 0; k < 3; ++k) {
    const double value = (kKey[s + 1][k] * (1.0 - wd) + kKey[s][k] * wd) * 255.0;
    // The cast cuts the fraction off instead of rounding: 127.5 becomes 127.
    c[k] = static_cast<unsigned char>(static_cast<int>(value));
  }
  return png::rgb_pixel(c[0], c[1], c[2]);
}

}  // namespace

png::image<png::rgb_pixel> DepthImage::colorImage(float scale) const {
  // A scale of 1 or less asks for the image's own largest depth, never less than 1, so the
  // division below can't blow up small depths.
  if (scale <= 1.0f) {
    const float largest = largestDepth();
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
  std::vector<png::rgb_pixel> seen(65536);
  // A separate flag is needed because black is a real ramp colour, so an entry of `seen` can't
  // itself tell whether it was filled. Both tables are indexed by gridSample's result, which must
  // stay below 65536.
  std::vector<bool> known(65536, false);
  png::image<png::rgb_pixel> picture(static_cast<size_t>(width), static_cast<size_t>(height));
  auto& pixels = picture.get_pixbuf();
  for (int32_t v = 0; v < height; ++v) {
    auto& row = pixels[static_cast<size_t>(v)];
    const float* in = data + static_cast<size_t>(v) * static_cast<size_t>(width);
    for (int32_t u = 0; u < width; ++u) {
      const float depth = in[u];
      const uint32_t k = gridSample(depth);
      // Different depths can share sample 0, so one that gives 0 without being -1.0 is coloured
      // directly and never stored. Slot 0 would otherwise hand its colour to the invalid depth.
      if (k == 0 && depth != -1.0f) {
        row[static_cast<size_t>(u)] = colourOf(depth);
        continue;
      }
      if (!known[k]) {  // slot 0 holds the invalid depth -1.0
        seen[k] = colourOf(k == 0 ? -1.0f : depth);
        known[k] = true;
      }
      row[static_cast<size_t>(u)] = seen[k];
    }
  }
  return picture;
}

void DepthImage::writeColor(std::string path, float scale) const {
  png::image<png::rgb_pixel> picture = colorImage(scale);
  writePng(picture, path);
}

// Visits the interior pixels in raster order and paints the 3 by 3 block around each one that has
// a valid reference depth. Blocks overlap and the last centre painted wins, so changing the loop
// order changes the picture.
png::image<png::rgb_pixel> DepthImage::errorImage(const DepthImage& reference,
                                                  bool logClasses) const {
  if (reference.width != width || reference.height != height)
    throw std::invalid_argument("errorImage: images differ in size");
  png::image<png::rgb_pixel> picture(static_cast<size_t>(width), static_cast<size_t>(height));
  // Without an interior pixel there is no block to paint.
  if (width <= 2 || height <= 2) return picture;
  auto& pixels = picture.get_pixbuf();
  const size_t w = static_cast<size_t>(width);
  for (size_t v = 1; v + 1 < static_cast<size_t>(height); ++v) {
    for (size_t u = 1; u + 1 < w; ++u) {
      const float d = reference.data[v * w + u];
      // A skipped centre paints nothing, but its pixel can still take the colour of a valid
      // neighbour's block.
      if (!isValidDepth(d)) continue;
      const float p = data[v * w + u];
      const float err = std::fabs(p - d);
      png::rgb_pixel colour(0, 0, 0);
      if (logClasses) {
        // The measure is the smaller of the relative error in steps of 5 percent and the absolute
        // error in steps of 3. With d = 10 and err = 1, a is 2 and b about 0.33, so the row from
        // 0.25 to 0.5 gives the colour.
        const double a = static_cast<double>(err) * 20.0 / std::fabs(static_cast<double>(d));
        const double b = static_cast<double>(err) / 3.0;
        const float e = static_cast<float>(a < b ? a : b);
        for (const auto& row : LC) {
          if (row[0] <= e && e < row[1])
            colour = png::rgb_pixel(static_cast<unsigned char>(row[2]),
                                    static_cast<unsigned char>(row[3]),
                                    static_cast<unsigned char>(row[4]));
        }
      } else if (static_cast<double>(err) > 5.0) {
        colour = png::rgb_pixel(255, 255, 255);
      } else if (!std::isnan(err)) {  // NaN stays black rather than reach an undefined cast
        // Grey grows linearly up to an error of 5: an error of 2.5 gives a share of 0.5 and the
        // grey value 127.
        const double share = static_cast<float>(static_cast<double>(err) / 5.0);
        const auto g = static_cast<unsigned char>(static_cast<int>(share * 255.0));
        colour = png::rgb_pixel(g, g, g);
      }
      for (size_t y = v - 1; y <= v + 1; ++y)
        for (size_t x = u - 1; x <= u + 1; ++x) pixels[y][x] = colour;
    }
  }
  return picture;
}

std::string encodePng(png::image<png::rgb_pixel>& image) {
  std::ostringstream stream(std::ios::binary);
  image.write_stream(stream);
  return stream.str();
}

void writePng(png::image<png::rgb_pixel>& image, const std::string& path) {
  // The picture is encoded in memory before replaceFile is called, so a libpng failure throws
  // before the target is touched.
  if (!replaceFile(path, encodePng(image), false)) {
    // errno is saved at once, since building the exception may itself change it.
    const int error = errno;
    throw png::std_error(path, error);
  }
}

}  // namespace grendlock
