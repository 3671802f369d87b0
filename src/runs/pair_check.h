// The pre-flight check's look at one file or one pair: what each file is (from its header, read
// without blocking), and for a pair of depth maps the few numbers and the thumbnails that tell a
// wrong unit, orientation, order or content from an honest prediction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "depth_image.h"

namespace grendlock {

constexpr int kThumbnailWidth = 32;
constexpr int kThumbnailHeight = 16;
constexpr int kThumbnailCells = kThumbnailWidth * kThumbnailHeight;
// Scored pixels a pair's fits look at, at most: evenly spread, enough for medians to two digits.
constexpr size_t kFitSample = 8192;
// Distinct depths that make a prediction "a handful of values", at most.
constexpr uint32_t kFewValues = 4;

enum class FileProblem {
  None,
  Unopenable,   // open or read failed; errno in `error`
  NotRegular,   // a directory, FIFO, socket or device
  NotPng,       // no PNG signature
  CutHeader,    // the file ends inside its signature or header chunk
  NoHeader,     // the first chunk is not IHDR (its type in `reason`)
  Undecodable,  // the header is fine, the image is not (the decoder's text in `reason`)
  OutOfMemory,
};

struct FileCheck {
  FileProblem problem = FileProblem::None;
  int error = 0;
  std::string reason;
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 0;
  int colourType = -1;
  uint64_t size = 0;  // bytes, as read

  bool isDepthMap() const {
    return problem == FileProblem::None && bitDepth == 16 && colourType == 0;
  }
};

// A pair's numbers, measured when both files are 16-bit gray of one size and decode. Fits are
// scale-free: the median of |q / median(q) - 1| over the sampled scored pixels, q being the
// prediction (as filled, as scored) over the ground truth, so that a unit mismatch leaves them be.
// A fit without a pixel to look at is NaN.
struct PairStatistics {
  bool measured = false;
  bool groundTruthHasDepth = false;
  size_t pixels = 0;
  size_t groundTruthValid = 0;
  size_t predictionValid = 0;  // before the filling
  size_t sampled = 0;          // scored pixels the fits looked at
  bool copied = false;         // prediction == ground truth at every scored pixel
  double ratio = 0;            // median of q
  double fit = 0;              // the prediction as it is
  double mirroredFit = 0;      // mirrored left-right
  double upsideDownFit = 0;    // mirrored top-bottom
  double turnedFit = 0;        // both: turned half a turn
  double byteSwappedFit = 0;   // each sample's two bytes exchanged
  // On square frames only (NaN elsewhere): the prediction turned back a quarter, as if it had been
  // saved turned clockwise or anticlockwise, and mirrored across either diagonal.
  double clockwiseFit = 0;       // the prediction's pixel (h - 1 - v, u) against (u, v)
  double anticlockwiseFit = 0;   // (v, w - 1 - u)
  double transposedFit = 0;      // (v, u)
  double antiTransposedFit = 0;  // (h - 1 - v, w - 1 - u)
  double inverseFit = 0;         // 1 / prediction: disparity or inverse depth
  // The best fit under a shift of the frame by a whole number of pixels other than none, up to a
  // tenth of the width and height: the prediction's pixel (u + shiftRight, v + shiftDown) against
  // (u, v), as the mean of |q / median(q) - 1|, each capped at 1 (a shift errs near edges only),
  // the median each band of rows' own, over about a thousand of the sampled pixels.
  // NaN (and no shift) when the frame is too small to shift or under 512 pixels were sampled.
  double shiftFit = 0;
  double edgeFit = 0;  // the prediction as it is, measured as the shift fit is (NaN where it is)
  int shiftRight = 0;
  int shiftDown = 0;
  // Distinct values among the sampled pixels, counted up to kFewValues + 1.
  uint32_t predictionValues = 0;
  uint32_t groundTruthValues = 0;
  double logCorrelation = 0;  // Pearson's, of log prediction against log ground truth
  // The 5th and 95th percentiles of the valid depths of each side (the prediction's before the
  // filling, on four rows a block row), to an eighth of an octave.
  double groundTruthNear = 0, groundTruthFar = 0;
  double predictionNear = 0, predictionFar = 0;
};

// A measured pair's thumbnails: block means of the valid depths on a fixed grid (row-major), NaN
// for a block without any; the prediction's as filled, on four rows a block row. Apart from the
// statistics, so that a directory's check keeps only those its cross-pair tests set side by side.
struct PairThumbnails {
  std::array<float, kThumbnailCells> groundTruth{};
  std::array<float, kThumbnailCells> prediction{};
};

struct PairCheck {
  FileCheck groundTruth;
  FileCheck prediction;
  PairStatistics statistics;
};

// The images a pair's check decoded, kept for a caller that scores the pair from them rather than
// reading its files again: set only when both decoded and the prediction's header is what the
// evaluation's probe asks for (16-bit gray of the ground truth's size).
struct CheckedImages {
  std::optional<DepthImage> groundTruth;  // as loaded
  std::optional<DepthImage> prediction;   // filled, as the fits saw it
  uint64_t predictionHoles = 0;           // holes filled at the ground truth's valid pixels
};

// The upper middle of `count` values (the element at count / 2 in ascending order, as
// std::nth_element finds it), which it may reorder; `scratch` is working room it may grow. A
// radix selection on the bits when every value is finite and non-negative (there the bits order
// as the values do, and equal values have equal bits); std::nth_element itself otherwise (a NaN,
// an infinity, a negative value or -0.0). NaN for no value.
float upperMiddle(float* values, size_t count, std::vector<uint32_t>& scratch);

// What the file at `path` is, from its header. Never throws.
void checkFile(const std::string& path, FileCheck& file);

// Both files' headers, then, when both are 16-bit gray of one size, the pair's numbers from one
// decode of each, the decoded images into `images` and the thumbnails into `thumbnails` when they
// are given (the thumbnails left be when the pair is not measured). Never throws.
void checkPair(const std::string& groundTruthPath, const std::string& predictionPath,
               PairCheck& pair, CheckedImages* images = nullptr,
               PairThumbnails* thumbnails = nullptr);

}  // namespace grendlock
