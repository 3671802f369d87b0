// Rendering: the pictures of depth maps and of a pair's errors as plain RGB buffers, and the error
// classes; png_output.h encodes them.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "depth_image.h"

namespace grendlock {

// Error classes of errorPicture, one row each: lower bound, upper bound, red, green, blue.
// A row holds the error measure e when lower <= e < upper.
extern const float LC[10][5];

struct Rgb {
  unsigned char red = 0;
  unsigned char green = 0;
  unsigned char blue = 0;
};

// A picture of 8-bit RGB pixels, row-major, three bytes a pixel (red first) with no padding
// between rows: the layout a PNG row has, so that the encoder reads the rows where they lie.
class Picture {
 public:
  Picture() = default;
  // All black. Throws std::bad_alloc when memory runs out.
  Picture(size_t width, size_t height) : width_(width), height_(height), rgb_(3 * width * height) {}

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  unsigned char* row(size_t v) { return rgb_.data() + 3 * width_ * v; }
  const unsigned char* row(size_t v) const { return rgb_.data() + 3 * width_ * v; }
  Rgb pixel(size_t u, size_t v) const {
    const unsigned char* p = row(v) + 3 * u;
    return {p[0], p[1], p[2]};
  }
  void setPixel(size_t u, size_t v, Rgb colour) {
    unsigned char* p = row(v) + 3 * u;
    p[0] = colour.red;
    p[1] = colour.green;
    p[2] = colour.blue;
  }
  const std::vector<unsigned char>& bytes() const { return rgb_; }

 private:
  size_t width_ = 0;
  size_t height_ = 0;
  std::vector<unsigned char> rgb_;
};

// False-colour rendering, black (near or invalid) to white (at or beyond `scale`). A scale of
// 1.0 or less asks for the image's own largest depth, at least 1.0.
Picture colorPicture(DepthView image, float scale);

// Difference of `judged` against `reference`, evaluated where the reference is valid, each
// evaluated pixel painting its 3 x 3 block: error classes of LC, or grey levels of the absolute
// error. Throws std::invalid_argument when the two sizes differ.
Picture errorPicture(DepthView judged, DepthView reference, bool logClasses);

// A piecewise-linear colour ramp: at each knot (ascending, from 0 to 1) its colour and the slope
// of each channel up to the next knot (the last one's flat).
struct ColourRamp {
  std::vector<double> knots;
  std::vector<std::array<double, 3>> colours, slopes;
};

// Row-major `values` on `ramp` up to `top`, each channel as np.interp computes it: the share
// value / top (value * 0 for a top not above 0), 0 for not a number and clamped to [0, 1]; the
// last knot at or below it; slope times the offset from it plus its colour, rounded half to even.
// A NaN value is `missing` in every channel. Throws std::invalid_argument for a ramp without
// knots or with a colour and a slope short.
Picture rampPicture(const double* values, size_t width, size_t height, double top,
                    const ColourRamp& ramp, unsigned char missing);

}  // namespace grendlock
