// DepthImage, the one depth map every stage works on, with the small depth rules they all share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <png++/png.hpp>
#include <string>

namespace grendlock {

// A depth is valid when it compares >= 0.0, so NaN and every negative value are holes.
inline bool isValidDepth(float depth) { return depth >= 0.0f; }

// The 16-bit sample s (1 to 65535) whose depth s / 256 is exactly `depth`, or 0 when `depth`
// is off that grid. Files give only such depths, which lets stages compute per sample value.
inline uint32_t gridSample(float depth) {
  const float scaled = depth * 256.0f;  // exact: a power of two
  if (!(scaled >= 1.0f && scaled <= 65535.0f)) return 0;
  const auto sample = static_cast<uint32_t>(scaled);
  return static_cast<float>(sample) == scaled ? sample : 0;
}

class InputFile;
class DepthImage;

// The holes of an image being filled, counted at the pixels where `reference`, an image of its
// size, has a valid depth: what the filling hid where it is scored. Counted as a row's holes are
// found, so that a row without a hole costs nothing more.
struct HoleCount {
  const DepthImage* reference = nullptr;  // none, or one of another size: nothing is counted
  uint64_t holes = 0;
};

// A grid of float depths, row-major (pixel (u, v) at element v * width + u). A PNG sample s
// becomes s / 256; a sample of 0 becomes the invalid depth -1.0.
class DepthImage {
 public:
  float* data;  // malloc'd, owned alone; null only when the image has no pixel
  int32_t width;
  int32_t height;

  // Loads any PNG, converted to 16-bit gray as png++ converts it (see png_input.h).
  // Throws png::std_error when the file can't be opened, png::error when it is no regular file
  // or no readable PNG, std::bad_alloc when memory runs out; an image is never half built.
  explicit DepthImage(std::string path);
  explicit DepthImage(const InputFile& file);  // the same, from bytes already read
  // DepthImage(file) with fillHoles() done on it, bit for bit; throws as DepthImage(file) does.
  // The holes it fills are added to `count` when given.
  static DepthImage loadFilled(const InputFile& file, HoleCount* count = nullptr);

  // An image of the given size whose every depth is `fill`. Throws std::invalid_argument on a
  // negative size, std::bad_alloc when memory runs out.
  DepthImage(int32_t width, int32_t height, float fill);

  DepthImage(const DepthImage& other);      // deep copy
  DepthImage(DepthImage&& other) noexcept;  // takes the buffer; `other` is left empty
  DepthImage& operator=(const DepthImage&) = delete;
  virtual ~DepthImage();

  size_t pixelCount() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }

  // The largest depth in buffer order from a start of -1.0, so holes never raise it.
  float largestDepth() const;

  // Gives every hole it can reach the depth of a nearby valid pixel, in place: inner runs of a
  // row take the smaller neighbour, row borders the nearest valid pixel, then the first and
  // last rows that have depths are copied outwards. Rows made only of holes between rows with
  // depths keep their holes. Linear time, no allocation, never fails. The holes it had are
  // added to `count` when given.
  void fillHoles(HoleCount* count = nullptr);

  // DepthImage(other) with fillHoles() done on it, bit for bit, in one pass over the rows.
  static DepthImage filledCopy(const DepthImage& other, HoleCount* count = nullptr);

  // Writes row v (`width` depths) of a new image; called once a row, in row order.
  using RowMaker = std::function<void(size_t v, float* row)>;
  // A width x height image whose rows makeRow writes, with fillHoles() done on it, bit for bit:
  // each row is filled right after it is made, so a conversion into the image and the filling
  // read and write every row once.
  static DepthImage filledFrom(int32_t width, int32_t height, const RowMaker& makeRow,
                               HoleCount* count = nullptr);

  // False-colour rendering, black (near or invalid) to white (at or beyond `scale`). A scale of
  // 1.0 or less asks for the image's own largest depth, at least 1.0.
  png::image<png::rgb_pixel> colorImage(float scale) const;

  // Writes colorImage(scale) to `path`; throws as writePng does.
  void writeColor(std::string path, float scale) const;

  // Difference of this image against `reference`, evaluated where the reference is valid, each
  // evaluated pixel painting its 3 x 3 block: error classes of LC, or grey levels of the
  // absolute error. Throws std::invalid_argument when the two sizes differ.
  png::image<png::rgb_pixel> errorImage(const DepthImage& reference, bool logClasses) const;

 private:
  // The two loads' shared work; `count` only when filled.
  static DepthImage load(const InputFile& file, bool fill, HoleCount* count);
};

}  // namespace grendlock

// The header probe and the loader's limits, and the renderings' table and PNG writer.
#include "png_input.h"
#include "rendering.h"
