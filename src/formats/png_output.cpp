// PNG output: the encoder of every picture, libpng's for the products and libdeflate's fastest
// level for pictures looked at once.
#include "png_output.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "png_format.h"

namespace grendlock {

namespace {

// The encoder's side of libpng's callbacks: where the bytes go and what went wrong. Nothing
// here has a destructor, since libpng leaves its frames by longjmp.
struct Encoding {
  std::string* out;
  bool outOfMemory;
  char reason[256];
};

void onPngError(png_structp png, png_const_charp message) {
  auto* encoding = static_cast<Encoding*>(png_get_error_ptr(png));
  std::strncpy(encoding->reason, message, sizeof encoding->reason - 1);
  encoding->reason[sizeof encoding->reason - 1] = '\0';
  png_longjmp(png, 1);
}

void onPngWrite(png_structp png, png_bytep data, size_t length) {
  auto* encoding = static_cast<Encoding*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    encoding->out->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {  // only memory can run out
    failed = true;
  }
  if (failed) {
    encoding->outOfMemory = true;
    png_error(png, "out of memory");
  }
}

void onPngFlush(png_structp) {}

// The rows of `rgb` as a PNG into encoding->out, each row given to libpng where it lies; false
// when libpng fails (its text in encoding->reason). What png++ writes for an RGB image: IHDR with
// the defaults, the rows, IEND, and libpng's warnings on standard error.
bool encodeRows(const unsigned char* rgb, png_uint_32 width, png_uint_32 height,
                const PngEncoding& options, Encoding* encoding) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, encoding, onPngError, nullptr);
  if (png == nullptr) {
    encoding->outOfMemory = true;
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    encoding->outOfMemory = true;
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, encoding, onPngWrite, onPngFlush);
  if (options.level >= 0) png_set_compression_level(png, options.level);
  if (options.subFilter) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t rowBytes = 3 * static_cast<size_t>(width);
  for (png_uint_32 v = 0; v < height; ++v) png_write_row(png, rgb + v * rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void appendChunk(std::string& out, const char* type, const unsigned char* data, size_t size) {
  appendBigEndian32(out, static_cast<uint32_t>(size));
  const auto* kind = reinterpret_cast<const unsigned char*>(type);
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), size);
  appendBigEndian32(out, libdeflate_crc32(libdeflate_crc32(0, kind, 4), data, size));
}

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The rows as one zlib stream at libdeflate's fastest level.
std::string quickZlib(const unsigned char* data, size_t size) {
  const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
      libdeflate_alloc_compressor(1));
  if (compressor == nullptr) throw std::bad_alloc();
  std::string out(libdeflate_zlib_compress_bound(compressor.get(), size), '\0');
  const size_t used =
      libdeflate_zlib_compress(compressor.get(), data, size, out.data(), out.size());
  if (used == 0) throw std::logic_error("libdeflate's bound too small");  // its bound holds
  out.resize(used);
  return out;
}

// Row-major 8-bit pixels of `channels` (1 grey, 3 RGB) as libpng would write them with every row
// "sub"-filtered, the rows deflated by libdeflate instead of zlib.
std::string quickPng(const unsigned char* pixels, size_t w, size_t h, size_t channels) {
  if (w == 0 || h == 0) throw std::runtime_error("a picture without a pixel");
  if (w > PNG_UINT_31_MAX || h > PNG_UINT_31_MAX) throw std::runtime_error("picture too large");
  const size_t rowBytes = channels * w;
  const size_t size = (rowBytes + 1) * h;
  const std::unique_ptr<unsigned char[]> rows(new unsigned char[size]);  // every byte written
  for (size_t v = 0; v < h; ++v) {
    const unsigned char* in = pixels + v * rowBytes;
    unsigned char* out = rows.get() + v * (rowBytes + 1);
    out[0] = 1;  // "sub": each byte less the same channel's of the pixel to its left
    std::memcpy(out + 1, in, channels);
    for (size_t x = channels; x < rowBytes; ++x)
      out[1 + x] = static_cast<unsigned char>(in[x] - in[x - channels]);
  }
  const std::string compressed = quickZlib(rows.get(), size);
  std::string png(reinterpret_cast<const char*>(kPngSignature), sizeof kPngSignature);
  png.reserve(compressed.size() + 64);
  unsigned char header[13];
  for (int k = 0; k < 4; ++k) {
    header[k] = static_cast<unsigned char>(w >> (24 - 8 * k));
    header[4 + k] = static_cast<unsigned char>(h >> (24 - 8 * k));
  }
  // 8 bits a channel, grey or RGB, deflate, no interlace
  const unsigned char rest[5] = {8, static_cast<unsigned char>(channels == 1 ? 0 : 2), 0, 0, 0};
  std::memcpy(header + 8, rest, sizeof rest);
  appendChunk(png, "IHDR", header, sizeof header);
  const auto* z = reinterpret_cast<const unsigned char*>(compressed.data());
  constexpr size_t kChunk = size_t{1} << 30;  // below the format's 2^31 - 1
  for (size_t at = 0; at < compressed.size(); at += kChunk)
    appendChunk(png, "IDAT", z + at, std::min(kChunk, compressed.size() - at));
  const unsigned char none[1] = {0};
  appendChunk(png, "IEND", none, 0);
  return png;
}

}  // namespace

std::string encodePng(const Picture& picture, const PngEncoding& options) {
  if (options.quick) return quickPng(picture.bytes().data(), picture.width(), picture.height(), 3);
  std::string out;
  Encoding encoding{&out, false, {0}};
  // libpng refuses sizes beyond 2^31 - 1 itself; larger ones must not wrap on the way there.
  const auto side = [](size_t n) {
    return static_cast<png_uint_32>(n > PNG_UINT_31_MAX ? size_t{PNG_UINT_31_MAX} + 1 : n);
  };
  if (!encodeRows(picture.bytes().data(), side(picture.width()), side(picture.height()), options,
                  &encoding)) {
    if (encoding.outOfMemory) throw std::bad_alloc();
    throw std::runtime_error(encoding.reason);
  }
  return out;
}

std::string encodeQuickGreyPng(const unsigned char* grey, size_t width, size_t height) {
  return quickPng(grey, width, height, 1);
}

}  // namespace grendlock
