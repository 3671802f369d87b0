// DepthImage's own operations: its buffer's life, the largest depth and hole filling.
#include "depth_image.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "simd.h"

namespace grendlock {

namespace {

// Room for `count` depths, by std::malloc so that numpy may take it over. Throws std::bad_alloc.
float* mallocDepths(size_t count) {
  if (count > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  auto* p = static_cast<float*>(std::malloc(count * sizeof(float)));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Room for the depths of a width x height image, from `buffers` when given; null for none.
// Throws std::invalid_argument on a negative size, std::bad_alloc when memory runs out.
float* allocateDepths(int32_t width, int32_t height, PairBuffers* buffers) {
  if (width < 0 || height < 0) throw std::invalid_argument("negative image size");
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (count == 0) return nullptr;
  return buffers != nullptr ? buffers->depths(count) : mallocDepths(count);
}

// Strings smaller than this come from the heap cheaply anyway.
constexpr size_t kKeptBytes = 64 * 1024;

}  // namespace

PairBuffers::PairBuffers(size_t keep) : keep_(keep) {
  depths_.reserve(keep);
  blocks_.reserve(keep);
  bytes_.reserve(keep);
}

PairBuffers::~PairBuffers() {
  for (const Kept& kept : depths_) std::free(kept.data);
  for (const Kept& kept : blocks_) std::free(kept.data);
}

void* PairBuffers::take(std::vector<Kept>& kept, size_t size) {
  const std::thread::id self = std::this_thread::get_id();
  const std::lock_guard<std::mutex> lock(mutex_);
  size_t found = kept.size();
  for (size_t k = kept.size(); k-- > 0;)
    if (kept[k].size == size) {
      if (found == kept.size()) found = k;
      if (kept[k].by == self) {
        found = k;
        break;
      }
    }
  if (found == kept.size()) return nullptr;
  void* data = kept[found].data;
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(found));
  return data;
}

void PairBuffers::give(std::vector<Kept>& kept, void* data, size_t size) noexcept {
  if (data == nullptr) return;
  void* oldest = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (keep_ == 0) {
      oldest = data;
    } else {
      if (kept.size() == keep_) {
        oldest = kept.front().data;
        kept.erase(kept.begin());
      }
      kept.push_back({data, size, std::this_thread::get_id()});
    }
  }
  std::free(oldest);
}

float* PairBuffers::depths(size_t count) {
  if (count > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  void* kept = take(depths_, count * sizeof(float));
  return kept != nullptr ? static_cast<float*>(kept) : mallocDepths(count);
}

void PairBuffers::keep(float* data, size_t count) noexcept {
  give(depths_, data, count * sizeof(float));
}

unsigned char* PairBuffers::block(size_t size) {
  void* kept = take(blocks_, size);
  if (kept == nullptr) kept = std::malloc(size);
  if (kept == nullptr) throw std::bad_alloc();
  return static_cast<unsigned char*>(kept);
}

void PairBuffers::keepBlock(unsigned char* data, size_t size) noexcept {
  if (size < kKeptBytes) {
    std::free(data);
    return;
  }
  give(blocks_, data, size);
}

std::string PairBuffers::bytes(size_t size) {
  std::string taken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    size_t best = bytes_.size();
    for (size_t k = 0; k < bytes_.size(); ++k) {
      const size_t room = bytes_[k].capacity();
      if (best == bytes_.size()) {
        best = k;
        continue;
      }
      const size_t bestRoom = bytes_[best].capacity();
      const bool fits = room >= size, bestFits = bestRoom >= size;
      if (fits ? !bestFits || room < bestRoom : !bestFits && room > bestRoom) best = k;
    }
    if (best == bytes_.size()) return taken;
    taken = std::move(bytes_[best]);
    bytes_.erase(bytes_.begin() + static_cast<std::ptrdiff_t>(best));
  }
  taken.clear();
  return taken;
}

void PairBuffers::keep(std::string&& bytes) noexcept {
  if (bytes.capacity() < kKeptBytes) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (keep_ == 0) return;
  if (bytes_.size() == keep_) bytes_.erase(bytes_.begin());
  bytes_.push_back(std::move(bytes));
}

namespace {

// Most rows of a prediction have no hole at all: finding that out four depths at a time lets
// them pass untouched.
bool hasHole(const float* row, size_t count) {
  size_t k = 0;
#ifdef GRENDLOCK_SSE2
  const __m128 zero = _mm_setzero_ps();
  __m128 valid = _mm_castsi128_ps(_mm_set1_epi32(-1));
  const size_t whole = count - count % 4;  // a bound of its own keeps the loop at one add a step
  for (; k < whole; k += 4) valid = _mm_and_ps(valid, _mm_cmpge_ps(_mm_loadu_ps(row + k), zero));
  if (_mm_movemask_ps(valid) != 0xF) return true;
#endif
  for (; k < count; ++k)
    if (!isValidDepth(row[k])) return true;
  return false;
}

// Whether the kCount depths from `depths` on are all valid (kCount a multiple of four); false
// where SSE2 is not there, which leaves every depth to the scalar steps.
template <size_t kCount>
inline bool allValid(const float* depths) {
#ifdef GRENDLOCK_SSE2
  const __m128 zero = _mm_setzero_ps();
  __m128 valid = _mm_cmpge_ps(_mm_loadu_ps(depths), zero);
  for (size_t k = 4; k < kCount; k += 4)
    valid = _mm_and_ps(valid, _mm_cmpge_ps(_mm_loadu_ps(depths + k), zero));
  return _mm_movemask_ps(valid) == 0xF;
#else
  (void)depths;
  return false;
#endif
}

// The hole filling on a w x h buffer, each row first made by `makeRow` when there is one:
// making a row just before filling it reads and writes every row once. After the row pass a
// row is either free of holes or made only of holes, so the column pass, which copies each
// column's first and last valid depth outwards, amounts to copying the first and last rows with
// depths: done row-wise, it gives the same bits cache-friendly.
void fillRows(float* data, size_t w, size_t h, const DepthImage::RowMaker* makeRow,
              HoleCount* count) {
  const DepthView reference = count != nullptr ? count->reference : DepthView();
  const float* scored =
      static_cast<size_t>(reference.width()) == w && static_cast<size_t>(reference.height()) == h
          ? reference.data()
          : nullptr;
  uint64_t holes = 0;
  size_t firstFull = h;
  size_t lastFull = 0;
  for (size_t v = 0; v < h; ++v) {
    float* row = data + v * w;
    if (makeRow != nullptr) (*makeRow)(v, row);
    if (!hasHole(row, w)) {
      if (firstFull == h) firstFull = v;
      lastFull = v;
      continue;
    }
    size_t first = w;
    size_t last = 0;
    size_t run = 0;
    const float* scoredRow = scored != nullptr ? scored + v * w : nullptr;
    for (size_t u = 0; u < w; ++u) {
      // Valid depths outside a run, sixteen or four at a time: holes are rare even in rows
      // that have some.
      if (run == 0 && u + 16 <= w && allValid<16>(row + u)) {
        if (first == w) first = u;
        u += 15;
        last = u;
        continue;
      }
      if (run == 0 && u + 4 <= w && allValid<4>(row + u)) {
        if (first == w) first = u;
        u += 3;
        last = u;
        continue;
      }
      if (!isValidDepth(row[u])) {
        ++run;
        if (scoredRow != nullptr && isValidDepth(scoredRow[u])) ++holes;
        continue;
      }
      if (run > 0 && u - run > 0) {
        const float left = row[u - run - 1];
        const float right = row[u];
        const float f = right < left ? right : left;
        for (size_t k = u - run; k < u; ++k) row[k] = f;
      }
      run = 0;
      if (first == w) first = u;
      last = u;
    }
    if (first == w) continue;  // only holes: left as they are
    for (size_t u = 0; u < first; ++u) row[u] = row[first];
    for (size_t u = last + 1; u < w; ++u) row[u] = row[last];
    if (firstFull == h) firstFull = v;
    lastFull = v;
  }
  if (count != nullptr) count->holes += holes;
  if (firstFull == h) return;
  for (size_t v = 0; v < firstFull; ++v)
    std::memcpy(data + v * w, data + firstFull * w, w * sizeof(float));
  for (size_t v = lastFull + 1; v < h; ++v)
    std::memcpy(data + v * w, data + lastFull * w, w * sizeof(float));
}

}  // namespace

DepthImage::DepthImage(int32_t width, int32_t height, float fill)
    : DepthImage(uninitialized(width, height)) {
  const size_t count = pixelCount();
  for (size_t i = 0; i < count; ++i) data_[i] = fill;
}

DepthImage DepthImage::uninitialized(int32_t width, int32_t height, PairBuffers* buffers) {
  DepthImage image;
  image.data_ = allocateDepths(width, height, buffers);
  image.buffers_ = buffers;
  image.width_ = width;
  image.height_ = height;
  return image;
}

DepthImage::DepthImage(DepthImage&& other) noexcept
    : data_(other.data_), buffers_(other.buffers_), width_(other.width_), height_(other.height_) {
  other.data_ = nullptr;
  other.buffers_ = nullptr;
  other.width_ = 0;
  other.height_ = 0;
}

DepthImage& DepthImage::operator=(DepthImage&& other) noexcept {
  if (this != &other) {
    free();
    data_ = other.data_;
    buffers_ = other.buffers_;
    width_ = other.width_;
    height_ = other.height_;
    other.data_ = nullptr;
    other.buffers_ = nullptr;
    other.width_ = 0;
    other.height_ = 0;
  }
  return *this;
}

DepthImage::~DepthImage() { free(); }

void DepthImage::free() {
  if (buffers_ != nullptr)
    buffers_->keep(data_, pixelCount());
  else
    std::free(data_);
}

DepthImage DepthImage::copy() const {
  DepthImage image = uninitialized(width_, height_);
  if (data_ != nullptr) std::memcpy(image.data_, data_, pixelCount() * sizeof(float));
  return image;
}

float* DepthImage::release() {
  float* data = data_;
  data_ = nullptr;
  buffers_ = nullptr;
  width_ = 0;
  height_ = 0;
  return data;
}

float DepthView::largestDepth() const {
  float largest = -1.0f;
  const size_t count = pixelCount();
  for (size_t i = 0; i < count; ++i)
    if (data_[i] > largest) largest = data_[i];
  return largest;
}

void DepthImage::fillHoles(HoleCount* count) {
  if (width_ > 0 && height_ > 0)
    fillRows(data_, static_cast<size_t>(width_), static_cast<size_t>(height_), nullptr, count);
}

DepthImage DepthImage::filledCopy(DepthView other, HoleCount* count, PairBuffers* buffers) {
  const size_t w = static_cast<size_t>(other.width());
  const float* from = other.data();
  const RowMaker copyRow = [&](size_t v, float* row) {
    std::memcpy(row, from + v * w, w * sizeof(float));
  };
  return filledFrom(other.width(), other.height(), copyRow, count, buffers);
}

DepthImage DepthImage::filledFrom(int32_t width, int32_t height, const RowMaker& makeRow,
                                  HoleCount* count, PairBuffers* buffers) {
  DepthImage image = uninitialized(width, height, buffers);
  if (image.data_ != nullptr)
    fillRows(image.data_, static_cast<size_t>(width), static_cast<size_t>(height), &makeRow, count);
  return image;
}

// 16-bit samples as the reader hands them over to depths: sample 0 to -1.0, others times 1/256
// in float. libpng gives a 16-bit file's samples big-endian; png++ widens a narrower file's
// sample v to the bytes 0, v, which it means as the native (little-endian) v * 256. Turning the
// bytes here rather than asking libpng to swap them saves it a pass over every row.
// Branch-free, eight at a time where SSE2 is there: a sparse ground truth would make a branch
// per sample unpredictable. Each lane does the very float operations of the scalar tail, so the
// bits are the same.
void samplesToDepths(const unsigned char* samples, bool bigEndian, float* depths, size_t count) {
  // The lanes below spell out sampleDepth.
  size_t k = 0;
#ifdef GRENDLOCK_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128 step = _mm_set1_ps(kSampleStep);
  const __m128 invalid = _mm_set1_ps(kHoleDepth);
  for (; k + 8 <= count; k += 8) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 2 * k));
    if (bigEndian) s = _mm_or_si128(_mm_slli_epi16(s, 8), _mm_srli_epi16(s, 8));
    const __m128i halves[2] = {_mm_unpacklo_epi16(s, zero), _mm_unpackhi_epi16(s, zero)};
    for (int half = 0; half < 2; ++half) {
      const __m128 depth = _mm_mul_ps(_mm_cvtepi32_ps(halves[half]), step);
      const __m128 empty = _mm_castsi128_ps(_mm_cmpeq_epi32(halves[half], zero));
      _mm_storeu_ps(depths + k + 4 * half,
                    _mm_or_ps(_mm_and_ps(empty, invalid), _mm_andnot_ps(empty, depth)));
    }
  }
#endif
  const size_t high = bigEndian ? 0 : 1;
  for (; k < count; ++k) {
    const uint32_t sample = (uint32_t{samples[2 * k + high]} << 8) | samples[2 * k + 1 - high];
    depths[k] = sampleDepth(sample);
  }
}

}  // namespace grendlock
