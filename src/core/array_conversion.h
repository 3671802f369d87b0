// Depth maps handed over as strided arrays (the Python package's) read into DepthImages, with the
// counts that tell an honest input from one that would fake a score.
#pragma once

#include <cstddef>
#include <cstdint>

#include "depth_image.h"

namespace grendlock {

enum class ElementType { UInt16, Float32, Float64 };

// A 2-D array as a buffer protocol describes one: element (v, u) starts at
// data + v * rowStride + u * columnStride bytes, at any alignment, with any strides (negative or
// zero too), in either byte order. uint16 elements are PNG samples (0 = no depth, s = s / 256);
// float elements are depths, where a value that is not finite or not above 0 is a hole.
struct StridedArray {
  const void* data = nullptr;
  ElementType type = ElementType::Float32;
  bool byteSwapped = false;  // stored in the other byte order than this machine's
  int64_t rows = 0;
  int64_t columns = 0;
  int64_t rowStride = 0;
  int64_t columnStride = 0;
  // One byte a pixel, nonzero for a masked pixel, which is a hole whatever its value; null for
  // none. The same shape as the array.
  const unsigned char* mask = nullptr;
  int64_t maskRowStride = 0;
  int64_t maskColumnStride = 0;
};

// Whether a rows x columns array fits a DepthImage: both sides within int32 and its depths within
// size_t. Every entry point refuses the others before allocating, rather than cutting the shape.
bool fitsDepthImage(int64_t rows, int64_t columns);

// What a conversion saw, for the guards against inputs that score well for the wrong reason.
struct ConversionCounts {
  size_t pixels = 0;
  size_t holes = 0;   // holes once converted: the masked pixels and the values that are no depth
  size_t masked = 0;  // masked pixels
  // Unmasked float values below 0 other than -1, the package's hole: values that a dense
  // network gives and that become holes and get filled, not a hole marker (0, NaN, -1, +inf).
  size_t negative = 0;
  // With quantize, float arrays only: the depths counted (at the pixels `scored` holds a depth,
  // or everywhere without it) and those among them whose sample lies above 65535, the largest
  // a 16-bit PNG holds, and that the rounding clamps to it.
  size_t quantizedDepths = 0;
  size_t aboveGrid = 0;
};

// The array's depths as the core takes them (holes -1), rounded to the 16-bit grid as a PNG
// writer rounds them when `quantize` is set (depth x 256 half to even, within 1 to 65535).
// `scored`, when given, is an image of the array's size whose depths (>= 0) mark the pixels that
// the quantized counts look at. Throws std::invalid_argument when the shape doesn't fit,
// std::bad_alloc when memory runs out.
DepthImage convertArray(const StridedArray& array, bool quantize, ConversionCounts& counts,
                        const DepthImage* scored = nullptr);

// convertArray with fillHoles() done on it, bit for bit, in one pass over the rows.
DepthImage convertArrayFilled(const StridedArray& array, bool quantize, ConversionCounts& counts,
                              const DepthImage* scored = nullptr);

// Whether a DepthImage may read the array in place: unmasked float32 in this machine's byte
// order, aligned for float, in row-major order without gaps.
bool readableInPlace(const StridedArray& array);

// Whether any pixel of the array is a hole by the conversion's rule; stops at the first.
bool hasHole(const StridedArray& array);

}  // namespace grendlock
