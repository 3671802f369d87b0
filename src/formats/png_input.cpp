// PNG input: the loader that streams rows into depths, the header probe, and their limits.
#include "png_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <png++/png.hpp>
#include <streambuf>
#include <vector>

#include "file_system.h"
#include "png_fast.h"
#include "png_format.h"

namespace grendlock {

namespace {

// The system's text for an error number, as png++ words its own I/O failures.
std::string systemReason(int error) {
  char buffer[512] = {0};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return std::string(::strerror_r(error, buffer, sizeof buffer));  // may not use the buffer
#else
  ::strerror_r(error, buffer, sizeof buffer);
  return std::string(buffer);
#endif
}

// A read-only view of the bytes, as the stream png++'s reader wants: it fails at the end as a
// file stream does, so the reader's messages stay its own.
class ByteBuffer : public std::streambuf {
 public:
  explicit ByteBuffer(const std::string& bytes) {
    char* begin = const_cast<char*>(bytes.data());  // only read: no put area is set
    setg(begin, begin, begin + bytes.size());
  }
};

// libpng refuses a chunk whose type is not four ASCII letters before it reads the chunk's data.
bool isChunkType(const unsigned char* type) {
  for (int k = 0; k < 4; ++k)
    if (!((type[k] >= 'A' && type[k] <= 'Z') || (type[k] >= 'a' && type[k] <= 'z'))) return false;
  return true;
}

// Samples a pixel of the PNG colour type code; the most there is for a code libpng refuses.
uint64_t channelsOf(unsigned colorType) {
  switch (colorType) {
    case 0:  // gray
    case 3:  // palette
      return 1;
    case 4:  // gray and alpha
      return 2;
    case 2:  // rgb
      return 3;
    default:
      return 4;
  }
}

// Sums and products that stop at 2^62, far beyond any file: the size bound can't wrap around.
constexpr uint64_t kHuge = uint64_t{1} << 62;
uint64_t plus(uint64_t a, uint64_t b) { return std::min(a + b, kHuge); }  // both at most kHuge
uint64_t times(uint64_t a, uint64_t b) { return a != 0 && b > kHuge / a ? kHuge : a * b; }

// Deflate expands its input at most 1032 times, so a header whose pixel data could not come out
// of a file of this size is a lie (a decompression bomb): refuse it before allocating anything.
void checkPlausibleSize(const png::io_base& io, const std::string& path, uint64_t fileSize) {
  int channels = 1;
  switch (io.get_color_type()) {
    case png::color_type_gray_alpha:
      channels = 2;
      break;
    case png::color_type_rgb:
      channels = 3;
      break;
    case png::color_type_rgba:
      channels = 4;
      break;
    default:
      break;
  }
  const uint64_t bitsPerRow = static_cast<uint64_t>(io.get_width()) * channels * io.get_bit_depth();
  const uint64_t rawBytes = static_cast<uint64_t>(io.get_height()) * ((bitsPerRow + 7) / 8 + 1);
  if (rawBytes / 1032 > fileSize)
    throw InputError(path, "header claims more pixels than the file can hold");
}

// The image whose rows `makeRow` writes in order, filled when asked: then each row is filled
// right after it is decoded, while it is still in the cache.
DepthImage fromRows(int32_t w, int32_t h, bool fill, HoleCount* count,
                    const DepthImage::RowMaker& makeRow, const RowObserver* observe,
                    PairBuffers* buffers) {
  if (fill && observe != nullptr)
    return DepthImage::filledFrom(
        w, h,
        [&](size_t v, float* row) {
          makeRow(v, row);
          (*observe)(v, row);
        },
        count, buffers);
  if (fill) return DepthImage::filledFrom(w, h, makeRow, count, buffers);
  const size_t rowLength = static_cast<size_t>(w);
  DepthImage image = DepthImage::uninitialized(w, h, buffers);
  for (int32_t v = 0; v < h; ++v) {
    float* row = image.data() + static_cast<size_t>(v) * rowLength;
    makeRow(static_cast<size_t>(v), row);
    if (observe != nullptr) (*observe)(static_cast<size_t>(v), row);
  }
  return image;
}

// Reads as png::image<png::gray_pixel_16> reads, with png++'s own converting transform, but
// streams the rows into the float buffer instead of keeping a 16-bit copy of the whole image.
DepthImage decode(const InputFile& file, bool fill, HoleCount* count, const RowObserver* observe,
                  PairBuffers* buffers) {
  file.checkChunks(true);
  // The plainest files skip libpng's row machinery; it decides all others, and every doubt.
  PlainGray plain;
  if (plain.decode(file.bytes(), buffers))
    return fromRows(
        static_cast<int32_t>(plain.width()), static_cast<int32_t>(plain.height()), fill, count,
        [&](size_t v, float* out) { plain.row(v, out); }, observe, buffers);
  ByteBuffer buffer(file.bytes());
  std::istream stream(&buffer);
  png::reader<std::istream> reader(stream);
  reader.read_info();
  checkPlausibleSize(reader, file.path(), file.bytes().size());
  const bool bigEndian = reader.get_bit_depth() == 16;  // else png++ widens each sample itself
  png::convert_color_space<png::gray_pixel_16>()(reader);
  const size_t passes =
      reader.get_interlace_type() != png::interlace_none ? reader.set_interlace_handling() : 1;
  reader.update_info();
  if (reader.get_color_type() != png::color_type_gray || reader.get_bit_depth() != 16)
    throw InputError(file.path(), "no conversion to 16-bit gray");

  const int32_t w = static_cast<int32_t>(reader.get_width());
  const int32_t h = static_cast<int32_t>(reader.get_height());
  const size_t rowLength = static_cast<size_t>(w);
  const size_t rowBytes = 2 * rowLength;
  if (passes == 1) {
    std::vector<png::byte> row(rowBytes);
    DepthImage image = fromRows(
        w, h, fill, count,
        [&](size_t, float* out) {
          reader.read_row(row.data());
          samplesToDepths(row.data(), bigEndian, out, rowLength);
        },
        observe, buffers);
    reader.read_end_info();
    return image;
  }
  // Every pass adds to the rows of the earlier ones: filled only once all are there.
  std::vector<png::byte> samples(rowBytes * static_cast<size_t>(h));
  for (size_t pass = 0; pass < passes; ++pass)
    for (int32_t v = 0; v < h; ++v)
      reader.read_row(samples.data() + static_cast<size_t>(v) * rowBytes);
  DepthImage image = DepthImage::uninitialized(w, h, buffers);
  samplesToDepths(samples.data(), bigEndian, image.data(), rowLength * static_cast<size_t>(h));
  reader.read_end_info();
  if (observe != nullptr)
    for (int32_t v = 0; v < h; ++v)
      (*observe)(static_cast<size_t>(v), image.data() + static_cast<size_t>(v) * rowLength);
  if (fill) image.fillHoles(count);
  return image;
}

// png++'s failures as the loader's own, with the decoder's text.
template <typename Work>
auto asInputError(const InputFile& file, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const png::error& e) {
    throw InputError::decoding(file.path(), e.what());
  }
}

}  // namespace

InputError::InputError(const std::string& text, const std::string& path, const std::string& reason,
                       int error)
    : std::runtime_error(text), path_(path), reason_(reason), error_(error) {}

InputError::InputError(const std::string& path, const std::string& reason)
    : InputError(path + ": " + reason, path, reason, 0) {}

InputError::InputError(const std::string& path, int error) : InputError(path, systemReason(error)) {
  error_ = error;
}

InputError InputError::decoding(const std::string& path, const std::string& reason) {
  return InputError(reason, path, reason, 0);
}

DepthImage loadDepth(const InputFile& file, const RowObserver* observe, PairBuffers* buffers) {
  return asInputError(file, [&] { return decode(file, false, nullptr, observe, buffers); });
}

DepthImage loadDepthFilled(const InputFile& file, HoleCount* count, const RowObserver* observe,
                           PairBuffers* buffers) {
  return asInputError(file, [&] { return decode(file, true, count, observe, buffers); });
}

InputFile::~InputFile() {
  if (buffers_ != nullptr) buffers_->keep(std::move(bytes_));
}

InputFile::InputFile(const std::string& path, PairBuffers* buffers) : path_(path) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer; the type test then refuses it.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) throw InputError(path, errno);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) throw InputError(path, errno);
  if (!S_ISREG(st.st_mode)) throw InputError(path, "not a regular file");
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  if (buffers != nullptr) {
    bytes_ = buffers->bytes(static_cast<size_t>(std::min<uint64_t>(fileSize + 1, SIZE_MAX)));
    buffers_ = buffers;
  }
  uint64_t have = 0;
  // Reads at least up to `end`, false when the file ends before. Each read asks for up to
  // kTrailer bytes more, so that a file of many small chunks costs few calls. The buffer grows to
  // the file's size at most, and beyond it only as bytes keep coming (a file that grew since
  // fstat), never to a length a chunk merely claims.
  const auto readUpTo = [&](uint64_t end) {
    while (have < end) {
      if (bytes_.size() <= have) {
        const uint64_t room = std::max<uint64_t>(2 * bytes_.size(), fileSize + 1);
        bytes_.resize(static_cast<size_t>(std::max(std::min(end + kTrailer, room), have + 1)));
      }
      const ssize_t n = ::read(file.get(), &bytes_[have], bytes_.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw InputError(path, errno);
      if (n == 0) return false;
      have += static_cast<uint64_t>(n);
    }
    return true;
  };
  const auto data = [this] { return reinterpret_cast<const unsigned char*>(bytes_.data()); };
  // A file that does not start like a PNG fails on its first bytes, however large it is.
  if (readUpTo(sizeof kPngSignature) && std::memcmp(bytes_.data(), kPngSignature, 8) == 0) {
    uint64_t limit = largestPng(nullptr);
    bool header = false;
    for (uint64_t at = sizeof kPngSignature; readUpTo(at + 8);) {
      const uint64_t length = bigEndian32(data() + at);
      if (length > kPngLengthLimit || !isChunkType(data() + at + 4)) {
        have = at + 8;  // libpng refuses the chunk on this header
        break;
      }
      const std::string type(bytes_.data() + at + 4, 4);
      const uint64_t end = at + 12 + length;  // the CRC counts
      // A file longer than the limit can't end this chunk in time, whether it ends it at all.
      if (end > limit && fileSize > limit)
        throw InputError(path, "longer than a PNG of its image size can be");
      if (type == "IDAT" && imageData_ == kNone) imageData_ = at;
      if (!readUpTo(std::min(end, limit + 1))) {
        cutChunk_ = at;
        break;
      }
      if (end > limit) throw InputError(path, "longer than a PNG of its image size can be");
      if (type == "IHDR" && length == 13 && !header) {
        header = true;
        limit = largestPng(data() + at + 8);
      }
      at = end;
      if (type == "IEND") {
        if (readUpTo(at + kTrailer + 1)) have = at;  // a long tail is not the image's
        break;
      }
    }
  }
  bytes_.resize(static_cast<size_t>(have));
}

void InputFile::checkChunks(bool pastImageData) const {
  if (cutChunk_ == kNone) return;
  // A header read stops before the image data: a chunk cut there or later is none of its business.
  if (!pastImageData && imageData_ != kNone && imageData_ <= cutChunk_) return;
  throw InputError::decoding(
      path_, bytes_.substr(cutChunk_ + 4, 4) + ": chunk runs past the end of the file");
}

uint64_t largestPng(const unsigned char* ihdr) {
  // Eight chunks of the most libpng reads, with their length, type and CRC.
  const uint64_t kOtherChunks = 8 * (uint64_t{kLibpngChunkLimit} + 12);
  constexpr uint64_t kFrame = 8 + 25 + 12;  // signature, IHDR and IEND
  if (ihdr == nullptr) return kFrame + kOtherChunks;
  const uint64_t width = bigEndian32(ihdr);
  const uint64_t height = bigEndian32(ihdr + 4);
  const uint64_t bitsPerPixel = std::min<uint64_t>(ihdr[8], 16) * channelsOf(ihdr[9]);
  // The filtered rows: a filter byte and the pixels' bytes each, pass by pass when interlaced.
  struct Pass {
    uint64_t x0, y0, dx, dy;
  };
  static const Pass kPasses[] = {{0, 0, 1, 1}, {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                                 {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  const bool interlaced = ihdr[12] != 0;
  uint64_t filtered = 0, rows = 0;
  for (size_t k = interlaced ? 1 : 0; k < (interlaced ? 8 : 1); ++k) {
    const Pass& pass = kPasses[k];
    if (width <= pass.x0 || height <= pass.y0) continue;
    const uint64_t passWidth = (width - pass.x0 + pass.dx - 1) / pass.dx;
    const uint64_t passHeight = (height - pass.y0 + pass.dy - 1) / pass.dy;
    filtered = plus(filtered, times(passHeight, (passWidth * bitsPerPixel + 7) / 8 + 1));
    rows += passHeight;
  }
  const uint64_t imageData = plus(plus(times(2, filtered), times(16, rows)), 1024);
  return plus(kFrame + kOtherChunks, times(13, imageData));
}

bool imageFormat(const InputFile& file, PngColour colour, int bitDepth, int32_t width,
                 int32_t height) {
  file.checkChunks(false);
  return asInputError(file, [&] {
    ByteBuffer buffer(file.bytes());
    std::istream stream(&buffer);
    png::reader<std::istream> reader(stream);
    reader.read_info();
    return static_cast<int>(reader.get_color_type()) == static_cast<int>(colour) &&
           static_cast<int>(reader.get_bit_depth()) == bitDepth &&
           static_cast<int64_t>(reader.get_width()) == width &&
           static_cast<int64_t>(reader.get_height()) == height;
  });
}

}  // namespace grendlock
