// DepthImage: the in-memory depth map, its PNG loading, header probe, hole filling and renderings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <png++/png.hpp>
#include <string>

// Error classes of errorImage, one row each: lower bound, upper bound, red, green, blue.
// A row holds the error measure e when lower <= e < upper.
extern const float LC[10][5];

// A grid of float depths, row-major (pixel (u, v) at element v * width + u). A PNG sample s
// becomes s / 256; a sample of 0 becomes the invalid depth -1.0. A depth is valid when it
// compares >= 0.0, so NaN and every negative value are holes.
class DepthImage {
 public:
  float* data;  // malloc'd, owned alone; null only when the image has no pixel
  int32_t width;
  int32_t height;

  // Loads any PNG, converted to 16-bit gray as png++ converts it.
  // Throws png::std_error when the file can't be opened, png::error when it isn't a readable
  // PNG, std::bad_alloc when memory runs out; an image is never half built.
  explicit DepthImage(std::string path);

  // An image of the given size whose every depth is `fill`. Throws std::invalid_argument on a
  // negative size, std::bad_alloc when memory runs out.
  DepthImage(int32_t width, int32_t height, float fill);

  DepthImage(const DepthImage& other);  // deep copy
  DepthImage& operator=(const DepthImage&) = delete;
  virtual ~DepthImage();

  size_t pixelCount() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }

  // Gives every hole it can reach the depth of a nearby valid pixel, in place: inner runs of a
  // row take the smaller neighbour, row borders the nearest valid pixel, then the first and
  // last rows that have depths are copied outwards. Rows made only of holes between rows with
  // depths keep their holes. Linear time, no allocation, never fails.
  void fillHoles();

  // False-colour rendering, black (near or invalid) to white (at or beyond `scale`). A scale of
  // 1.0 or less asks for the image's own largest depth, at least 1.0.
  png::image<png::rgb_pixel> colorImage(float scale) const;

  // Writes colorImage(scale) to `path`; throws as writePng does.
  void writeColor(std::string path, float scale) const;

  // Difference of this image against `reference`, evaluated where the reference is valid, each
  // evaluated pixel painting its 3 x 3 block: error classes of LC, or grey levels of the
  // absolute error. Throws std::invalid_argument when the two sizes differ.
  png::image<png::rgb_pixel> errorImage(const DepthImage& reference, bool logClasses) const;
};

// True exactly when the PNG header of `path` holds this colour type, bit depth, width and
// height. Reads the header only. Throws png::error when the file can't be read as a PNG.
bool imageFormat(std::string path, png::color_type colorType, size_t bitDepth, int32_t width,
                 int32_t height);

// Writes `image` as a PNG with libpng's default compression and filters. Unlike png++'s own
// write, a failure anywhere, the final flush and close included, throws (png::std_error when
// the file can't be created, png::error otherwise) and removes the cut file.
void writePng(png::image<png::rgb_pixel>& image, const std::string& path);
