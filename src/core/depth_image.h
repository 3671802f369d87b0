// DepthImage, the depth map every stage works on, its read-only view, and the depth rules they
// share.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace grendlock {

// The depth of a hole as every stage writes one: a PNG sample of 0, a masked or refused value.
constexpr float kHoleDepth = -1.0f;

// A depth is valid when it compares >= 0.0, so NaN and every negative value are holes.
inline bool isValidDepth(float depth) { return depth >= 0.0f; }

// The package's rule for float arrays scored as they are: depths above 0 and finite. Both tests
// are evaluated, without a branch between them, so that loops over it vectorise.
inline bool isPositiveFinite(float depth) { return (depth > 0.0f) & (depth < INFINITY); }

// The depth of a 16-bit sample: 0 is a hole, any other s is s / 256 in float (exact).
constexpr float kSampleStep = 0.00390625f;
inline float sampleDepth(uint32_t sample) {
  return sample == 0 ? kHoleDepth : static_cast<float>(sample) * kSampleStep;
}

// `count` 16-bit samples, two bytes each (big-endian, or little-endian), as depths by sampleDepth;
// SSE2 where it is there, with the very float operations of the scalar loop.
void samplesToDepths(const unsigned char* samples, bool bigEndian, float* depths, size_t count);

// The 16-bit sample s (1 to 65535) whose depth s / 256 is exactly `depth`, or 0 when `depth`
// is off that grid. Files give only such depths, which lets stages compute per sample value.
inline uint32_t gridSample(float depth) {
  const float scaled = depth * 256.0f;  // exact: a power of two
  if (!(scaled >= 1.0f && scaled <= 65535.0f)) return 0;
  const auto sample = static_cast<uint32_t>(scaled);
  return static_cast<float>(sample) == scaled ? sample : 0;
}

// Depths read where they lie, row-major (pixel (u, v) at element v * width + u), owned by
// someone else: a DepthImage, or an array of the package's that is scored in place. It must not
// outlive them.
class DepthView {
 public:
  DepthView() = default;
  DepthView(const float* data, int32_t width, int32_t height)
      : data_(data), width_(width), height_(height) {}

  const float* data() const { return data_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  size_t pixelCount() const { return static_cast<size_t>(width_) * static_cast<size_t>(height_); }

  // The largest depth in buffer order from a start of -1.0, so holes never raise it.
  float largestDepth() const;

 private:
  const float* data_ = nullptr;  // null only when there is no pixel
  int32_t width_ = 0;
  int32_t height_ = 0;
};

// The holes of an image being filled, counted at the pixels where `reference`, an image of its
// size, has a valid depth: what the filling hid where it is scored. Counted as a row's holes are
// found, so that a row without a hole costs nothing more.
struct HoleCount {
  DepthView reference;  // none, or one of another size: nothing is counted
  uint64_t holes = 0;
};

// Buffers of images and of input files that the pairs of a run are done with, kept for the next
// pairs' of the size: glibc maps a block of an image's size afresh at every malloc and unmaps it
// at every free once its thresholds are fixed (MALLOC_TRIM_THRESHOLD_, as Dask sets it for its
// workers, fixes them), and every page of it then faults again, while the threads of a process
// wait on its address space. Shared by the workers of one run; it must outlive every image and
// file made with it.
class PairBuffers {
 public:
  // Keeps at most `keep` buffers of each kind, the oldest freed first. Throws std::bad_alloc.
  explicit PairBuffers(size_t keep);
  PairBuffers(const PairBuffers&) = delete;
  PairBuffers& operator=(const PairBuffers&) = delete;
  ~PairBuffers();

  // Room for `count` depths (count above 0): a kept buffer of exactly that many (one this thread
  // let go of first), or a new one from std::malloc. Throws std::bad_alloc.
  float* depths(size_t count);
  // Keeps `data`, a std::malloc'd buffer of `count` depths, or frees it. Never throws.
  void keep(float* data, size_t count) noexcept;

  // Room for `size` bytes (size above 0) of a decoder's own: a kept block of exactly that size
  // (one this thread let go of first), or a new one from std::malloc. Throws std::bad_alloc.
  unsigned char* block(size_t size);
  // Keeps `data`, a std::malloc'd block of `size` bytes (large ones only), or frees it. Never
  // throws.
  void keepBlock(unsigned char* data, size_t size) noexcept;

  // An empty string: a kept one, the smallest with room for `size` bytes or else the largest.
  std::string bytes(size_t size);
  // Keeps the string's buffer (large ones only). Never throws.
  void keep(std::string&& bytes) noexcept;

 private:
  std::mutex mutex_;
  const size_t keep_;
  struct Kept {
    void* data;
    size_t size;         // in bytes
    std::thread::id by;  // the thread that let it go: its caches may still hold it
  };
  void* take(std::vector<Kept>& kept, size_t size);
  void give(std::vector<Kept>& kept, void* data, size_t size) noexcept;
  std::vector<Kept> depths_;  // reserved for keep_: keep() never allocates
  std::vector<Kept> blocks_;  // the same, for block()
  std::vector<std::string> bytes_;
};

// A grid of float depths, row-major, that owns its buffer alone: moved, never copied but on
// request. Files' samples become depths by sampleDepth.
class DepthImage {
 public:
  // An image without a pixel.
  DepthImage() = default;

  // An image of the given size whose every depth is `fill`. Throws std::invalid_argument on a
  // negative size, std::bad_alloc when memory runs out.
  DepthImage(int32_t width, int32_t height, float fill);

  // An image of the given size whose depths are not set yet, for a maker that writes every one;
  // with `buffers`, its buffer comes from there and goes back there when the image ends.
  // Throws as the filling constructor does.
  static DepthImage uninitialized(int32_t width, int32_t height, PairBuffers* buffers = nullptr);

  DepthImage(DepthImage&& other) noexcept;  // takes the buffer; `other` is left without a pixel
  DepthImage& operator=(DepthImage&& other) noexcept;
  DepthImage(const DepthImage&) = delete;  // a copy costs a whole image: ask for it by copy()
  DepthImage& operator=(const DepthImage&) = delete;
  ~DepthImage();

  // A deep copy. Throws std::bad_alloc when memory runs out.
  DepthImage copy() const;

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  size_t pixelCount() const { return static_cast<size_t>(width_) * static_cast<size_t>(height_); }
  float* data() { return data_; }  // null only when the image has no pixel
  const float* data() const { return data_; }
  DepthView view() const { return DepthView(data_, width_, height_); }
  operator DepthView() const { return view(); }  // NOLINT: an image reads as a view of itself

  // Hands the buffer, allocated by std::malloc, to the caller, who frees it with std::free; the
  // image is left without a pixel. Null when it had none.
  float* release();

  float largestDepth() const { return view().largestDepth(); }

  // Gives every hole it can reach the depth of a nearby valid pixel, in place: inner runs of a
  // row take the smaller neighbour, row borders the nearest valid pixel, then the first and
  // last rows that have depths are copied outwards. Rows made only of holes between rows with
  // depths keep their holes. Linear time, no allocation, never fails. The holes it had are
  // added to `count` when given.
  void fillHoles(HoleCount* count = nullptr);

  // A copy of `other` with fillHoles() done on it, bit for bit, in one pass over the rows.
  static DepthImage filledCopy(DepthView other, HoleCount* count = nullptr,
                               PairBuffers* buffers = nullptr);

  // Writes row v (`width` depths) of a new image; called once a row, in row order.
  using RowMaker = std::function<void(size_t v, float* row)>;
  // A width x height image whose rows makeRow writes, with fillHoles() done on it, bit for bit:
  // each row is filled right after it is made, so a conversion into the image and the filling
  // read and write every row once.
  static DepthImage filledFrom(int32_t width, int32_t height, const RowMaker& makeRow,
                               HoleCount* count = nullptr, PairBuffers* buffers = nullptr);

 private:
  void free();

  float* data_ = nullptr;           // std::malloc'd; null only when the image has no pixel
  PairBuffers* buffers_ = nullptr;  // where the buffer goes back, if anywhere
  int32_t width_ = 0;
  int32_t height_ = 0;
};

}  // namespace grendlock
