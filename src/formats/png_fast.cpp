// The fast decoding path for plain 16-bit gray PNGs: the strict chunk check, one inflate of the
// whole image data, and the row filters undone with the samples' conversion to depths.
#include "png_fast.h"

#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "depth_image.h"
#include "inflate.h"
#include "png_format.h"
#include "simd.h"

namespace grendlock {

namespace {

// The chunk at `at` when it is all there (length, type, data and CRC); its data's length.
bool wholeChunk(const unsigned char* file, size_t size, size_t at, uint32_t& length) {
  if (size - at < 12) return false;
  length = bigEndian32(file + at);
  return length <= kPngLengthLimit && size - at - 12 >= length;
}

bool rightCrc(const unsigned char* chunk, uint32_t length) {
  return libdeflate_crc32(0, chunk + 4, size_t{length} + 4) == bigEndian32(chunk + 8 + length);
}

bool isType(const unsigned char* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Sub on two-byte pixels: each byte adds the one two before it, modulo 256.
void unfilterSub(unsigned char* row, size_t bytes) {
  size_t k = 0;
#ifdef GRENDLOCK_SSE2
  // Sixteen bytes at a time, a prefix sum of their eight pixels plus the last pixel before them.
  __m128i carry = _mm_setzero_si128();
  for (; k + 16 <= bytes; k += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi8(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + k), x);
    carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(x, 0xff), 0xff);
  }
#endif
  for (k = k < 2 ? 2 : k; k < bytes; ++k) row[k] = static_cast<unsigned char>(row[k] + row[k - 2]);
}

void unfilterUp(unsigned char* row, const unsigned char* previous, size_t bytes) {
  size_t k = 0;
#ifdef GRENDLOCK_SSE2
  for (; k + 16 <= bytes; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
    const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + k), _mm_add_epi8(x, up));
  }
#endif
  for (; k < bytes; ++k) row[k] = static_cast<unsigned char>(row[k] + previous[k]);
}

// Average and Paeth depend on the byte just made two places back: serial, so the two bytes of a
// pixel, which are independent, go side by side.
void unfilterAverage(unsigned char* row, const unsigned char* previous, size_t bytes) {
  for (size_t k = 0; k < bytes && k < 2; ++k)
    row[k] = static_cast<unsigned char>(row[k] + (previous[k] >> 1));
  for (size_t k = 2; k < bytes; ++k)
    row[k] = static_cast<unsigned char>(row[k] + ((row[k - 2] + previous[k]) >> 1));
}

inline unsigned paeth(int a, int b, int c) {
  const int p = b - c, q = a - c;
  const int pa = p < 0 ? -p : p, pb = q < 0 ? -q : q, pc = p + q < 0 ? -(p + q) : p + q;
  // The PNG predictor's order of preference: left, above, upper left.
  const int ab = pb < pa ? b : a;
  return static_cast<unsigned>(pc < (pb < pa ? pb : pa) ? c : ab);
}

#ifdef GRENDLOCK_SSE2
// Paeth's choice for fixed b and c, as a function of a alone: a outside an interval around c
// whose ends lie 2|d| and |d| from c (d = b - c; empty for d = 0), and inside it b on b's side
// of a split, c on the other. Made eight bytes at a time from the row above, so that the serial
// step from one byte to the byte two on is a few compares and selects, not Paeth's arithmetic.
struct PaethChoices {
  static constexpr size_t kBytes = 256;
  alignas(16) int16_t first[kBytes];   // the interval's first a
  alignas(16) uint16_t width[kBytes];  // its number of a's
  alignas(16) int16_t split[kBytes];   // the first a of its upper part
  alignas(16) uint8_t upper[kBytes];   // the byte's filtered value plus the upper part's choice
  alignas(16) uint8_t lower[kBytes];   // ... plus the lower part's
};

inline __m128i select16(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// The choices of `n` bytes (a multiple of 8) of a row from its filtered bytes and the row above,
// `c` two bytes before `b`.
void paethChoices(const unsigned char* f, const unsigned char* b, const unsigned char* c, size_t n,
                  PaethChoices& out) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  for (size_t j = 0; j < n; j += 8) {
    const __m128i bs =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + j)), zero);
    const __m128i cs =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + j)), zero);
    const __m128i fs =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f + j)), zero);
    const __m128i d = _mm_sub_epi16(bs, cs);
    const __m128i e = _mm_max_epi16(d, _mm_sub_epi16(zero, d));  // |d|
    const __m128i up = _mm_cmpgt_epi16(d, zero);                 // b above c
    const __m128i half = _mm_srli_epi16(e, 1);
    // d > 0: (c - 2e, c + e), split c - e/2 (b above it); d < 0: (c - e, c + 2e), split
    // c + e/2 + 1 (c above it); d = 0: no interval.
    const __m128i first =
        _mm_add_epi16(_mm_sub_epi16(cs, select16(up, _mm_add_epi16(e, e), e)), one);
    const __m128i width =
        _mm_max_epi16(_mm_sub_epi16(_mm_add_epi16(e, _mm_add_epi16(e, e)), one), zero);
    const __m128i split =
        select16(up, _mm_sub_epi16(cs, half), _mm_add_epi16(_mm_add_epi16(cs, half), one));
    const __m128i upper = _mm_add_epi16(fs, select16(up, bs, cs));
    const __m128i lower = _mm_add_epi16(fs, select16(up, cs, bs));
    const __m128i bytes = _mm_set1_epi16(0xff);
    _mm_store_si128(reinterpret_cast<__m128i*>(out.first + j), first);
    _mm_store_si128(reinterpret_cast<__m128i*>(out.width + j), width);
    _mm_store_si128(reinterpret_cast<__m128i*>(out.split + j), split);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out.upper + j),
                     _mm_packus_epi16(_mm_and_si128(upper, bytes), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out.lower + j),
                     _mm_packus_epi16(_mm_and_si128(lower, bytes), zero));
  }
}

inline unsigned paethStep(unsigned a, unsigned f, const PaethChoices& choices, size_t j) {
  // Every operand loaded before the choice, so that the compiler selects (the choice follows the
  // image's content: a branch on it mispredicts) rather than branches to a load.
  const int first = choices.first[j], split = choices.split[j];
  const unsigned width = choices.width[j], upper = choices.upper[j], lower = choices.lower[j];
  const unsigned own = (a + f) & 0xffu;
  const unsigned side = static_cast<int>(a) >= split ? upper : lower;
  return static_cast<unsigned>(static_cast<int>(a) - first) < width ? side : own;
}
#endif

void unfilterPaeth(unsigned char* row, const unsigned char* previous, size_t bytes) {
  for (size_t k = 0; k < bytes && k < 2; ++k)
    row[k] = static_cast<unsigned char>(row[k] + previous[k]);
  size_t k = 2;
#ifdef GRENDLOCK_SSE2
  PaethChoices choices;
  while (k + 8 <= bytes) {
    const size_t left = (bytes - k) / 8 * 8;
    const size_t n = left < PaethChoices::kBytes ? left : PaethChoices::kBytes;
    paethChoices(row + k, previous + k, previous + k - 2, n, choices);
    unsigned a0 = row[k - 2], a1 = row[k - 1];  // the two bytes of a pixel: two chains
    for (size_t j = 0; j < n; j += 2) {
      a0 = paethStep(a0, row[k + j], choices, j);
      a1 = paethStep(a1, row[k + j + 1], choices, j + 1);
      row[k + j] = static_cast<unsigned char>(a0);
      row[k + j + 1] = static_cast<unsigned char>(a1);
    }
    k += n;
  }
#endif
  for (; k < bytes; ++k)
    row[k] = static_cast<unsigned char>(row[k] + paeth(row[k - 2], previous[k], previous[k - 2]));
}

}  // namespace

bool inflateExactly(const ByteRange* pieces, size_t count, unsigned char* out, size_t size,
                    PairBuffers* buffers) {
  if (count <= 1)
    return inflateZlib(count == 1 ? pieces[0].data : nullptr, count == 1 ? pieces[0].size : 0, out,
                       size);
  // The pieces joined: the inflater reads one run of input. Most writers cut the data into
  // pieces of 8 KiB, so the joined copy is made for nearly every file: its buffer is taken from
  // `buffers` as a file's bytes are, and goes back there.
  size_t length = 0;
  for (size_t k = 0; k < count; ++k) length += pieces[k].size;
  struct Joined {
    std::string bytes;
    PairBuffers* buffers;
    ~Joined() {
      if (buffers != nullptr) buffers->keep(std::move(bytes));
    }
  } joined{buffers != nullptr ? buffers->bytes(length) : std::string(), buffers};
  joined.bytes.reserve(length);
  for (size_t k = 0; k < count; ++k)
    joined.bytes.append(reinterpret_cast<const char*>(pieces[k].data), pieces[k].size);
  return inflateZlib(reinterpret_cast<const unsigned char*>(joined.bytes.data()), length, out,
                     size);
}

void unfilterRow(unsigned filter, unsigned char* row, const unsigned char* previous, size_t bytes) {
  switch (filter) {
    case 1:
      unfilterSub(row, bytes);
      break;
    case 2:
      unfilterUp(row, previous, bytes);
      break;
    case 3:
      unfilterAverage(row, previous, bytes);
      break;
    case 4:
      unfilterPaeth(row, previous, bytes);
      break;
    default:
      break;
  }
}

PlainGray::Block::Block(size_t size, PairBuffers* buffers) : size_(size), buffers_(buffers) {
  if (buffers != nullptr) {
    data_ = buffers->block(size);
  } else {
    data_ = static_cast<unsigned char*>(std::malloc(size));
    if (data_ == nullptr) throw std::bad_alloc();
  }
}

PlainGray::Block& PlainGray::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    buffers_ = std::exchange(other.buffers_, nullptr);
  }
  return *this;
}

void PlainGray::Block::release() noexcept {
  if (buffers_ != nullptr)
    buffers_->keepBlock(data_, size_);
  else
    std::free(data_);
  data_ = nullptr;
}

bool PlainGray::decode(const std::string& bytes, PairBuffers* buffers) {
  try {
    return take(bytes, buffers);
  } catch (const std::bad_alloc&) {
    return false;  // libpng needs far less: a row at a time
  }
}

bool PlainGray::take(const std::string& bytes, PairBuffers* buffers) {
  const auto* file = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  if (size < 8 + 25 + 12 || std::memcmp(file, kPngSignature, 8) != 0) return false;
  uint32_t length = 0;
  if (!wholeChunk(file, size, 8, length) || length != 13 || !isType(file + 12, "IHDR") ||
      !rightCrc(file + 8, length))
    return false;
  const unsigned char* ihdr = file + 16;
  const uint32_t w = bigEndian32(ihdr), h = bigEndian32(ihdr + 4);
  if (w == 0 || h == 0 || w > kLibpngWidthLimit || h > kLibpngHeightLimit) return false;
  if (ihdr[8] != 16 || ihdr[9] != 0 || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0)
    return false;
  const size_t stride = 1 + 2 * size_t{w};
  const uint64_t filtered = uint64_t{h} * stride;
  // The loader's plausible-size bound: libpng's path gives that file its message.
  if (filtered / 1032 > size || filtered > SIZE_MAX) return false;

  std::vector<ByteRange> pieces;
  size_t at = 8 + 25;
  for (;;) {
    if (!wholeChunk(file, size, at, length)) return false;
    const unsigned char* type = file + at + 4;
    if (isType(type, "IEND")) {
      if (length != 0 || pieces.empty() || at + 12 != size || !rightCrc(file + at, 0)) return false;
      break;
    }
    if (!isType(type, "IDAT") || length == 0 || length > kLibpngChunkLimit) return false;
    pieces.push_back(ByteRange{file + at + 8, length});
    at += 12 + size_t{length};
  }

  // Only now the image data's CRCs: a file with another chunk goes to libpng at the cost of a
  // walk over chunk headers.
  for (const ByteRange& piece : pieces)
    if (!rightCrc(piece.data - 8, static_cast<uint32_t>(piece.size))) return false;

  // A kept buffer holds an earlier file's rows: the inflater writes every byte before true.
  Block data(static_cast<size_t>(filtered), buffers);
  std::unique_ptr<unsigned char[]> zeros(new unsigned char[stride]());
  if (!inflateExactly(pieces.data(), pieces.size(), data.get(), static_cast<size_t>(filtered),
                      buffers))
    return false;
  for (size_t v = 0; v < h; ++v)
    if (data.get()[v * stride] > 4) return false;  // libpng's "bad adaptive filter value"
  width_ = w;
  height_ = h;
  stride_ = stride;
  data_ = std::move(data);
  zeros_ = std::move(zeros);
  return true;
}

void PlainGray::row(size_t v, float* depths) {
  unsigned char* row = data_.get() + v * stride_;
  const unsigned char* previous = v == 0 ? zeros_.get() + 1 : row - stride_ + 1;
  unfilterRow(row[0], row + 1, previous, stride_ - 1);
  samplesToDepths(row + 1, true, depths, width_);
}

}  // namespace grendlock
