// PNG input: reading an input file once, the header probe, the loader of depth maps, and the
// limits they put in front of libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "depth_image.h"

namespace grendlock {

// Why an input gives no image: the file's path and the reason apart, so that no caller has to
// strip or add the path. A file that couldn't be opened or read carries the system's error
// number, and the reason is the system's; one that was read but is no regular file or no
// readable PNG carries 0. what() is "path: reason", except for the decoder's own texts, which
// never named the path and stay as they were.
class InputError : public std::runtime_error {
 public:
  InputError(const std::string& path, const std::string& reason);
  InputError(const std::string& path, int error);
  // The decoder's text, which what() gives without the path.
  static InputError decoding(const std::string& path, const std::string& reason);

  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  int error() const { return error_; }  // 0 when the file was read

 private:
  InputError(const std::string& text, const std::string& path, const std::string& reason,
             int error);
  std::string path_;
  std::string reason_;
  int error_ = 0;
};

// The bytes of one input file, read through one descriptor that was opened without blocking and
// found to be a regular file: a FIFO or a device can't hang the run, and the probe, the loader
// and the ground-truth copy all see the very bytes that were checked.
//
// Only as far as its PNG goes: the signature and the chunks up to and including IEND, walked
// chunk by chunk so that memory follows the bytes that are there, not the lengths they claim.
// What follows IEND is kept when it is at most kTrailer bytes (the copy is then the whole file,
// as usual); of a longer tail no more than kTrailer + 1 bytes are read, and none is kept. The walk
// stops early, keeping the chunk's header, where libpng refuses a chunk on its header alone (a
// length beyond 2^31 - 1, a type that is not four letters), and at the end of the file.
class InputFile {
 public:
  static constexpr uint64_t kTrailer = 64 * 1024;

  // Throws InputError, with the system's error number when the file can't be opened or read,
  // without when it is no regular file or longer than any PNG of its header can be (see
  // largestPng); std::bad_alloc when it does not fit. With `buffers`, the bytes are read into a
  // buffer kept there, and it goes back there when the file ends.
  explicit InputFile(const std::string& path, PairBuffers* buffers = nullptr);
  InputFile(const InputFile&) = default;
  InputFile(InputFile&&) = default;
  InputFile& operator=(const InputFile&) = default;
  InputFile& operator=(InputFile&&) = default;
  ~InputFile();

  const std::string& path() const { return path_; }
  const std::string& bytes() const { return bytes_; }

  // Throws InputError when a chunk's length, with its CRC, runs past the end of the file, up to
  // the first IDAT (`pastImageData` false, what a header read needs) or up to IEND.
  void checkChunks(bool pastImageData) const;

 private:
  static constexpr uint64_t kNone = ~uint64_t{0};
  std::string path_;
  std::string bytes_;
  PairBuffers* buffers_ = nullptr;
  uint64_t cutChunk_ = kNone;   // the offset of a chunk that runs past the end of the file
  uint64_t imageData_ = kNone;  // the offset of the first IDAT
};

// The most bytes, signature to IEND, that a PNG with this IHDR may take, refusing only what no
// sensible writer makes: the image data may be twice the filtered rows plus 16 bytes a row and
// 1 KiB (deflate's stored blocks and zlib's frame, with room for a poor encoder), cut into IDAT
// chunks as small as one byte (13 bytes a byte); all other chunks together may take eight of the
// largest chunk libpng reads (its user-chunk malloc limit, 8,000,000 bytes in this build), which
// also leaves room for an oversized IDAT that libpng accepts. `ihdr` is the 13 bytes of the
// chunk's data, or null for the bytes a file may hold before its IHDR.
uint64_t largestPng(const unsigned char* ihdr);

// The PNG colour types, by their code in the header.
enum class PngColour { Gray = 0, Rgb = 2, Palette = 3, GrayAlpha = 4, Rgba = 6 };

// True exactly when the PNG header of `file` holds this colour type, bit depth, width and
// height. Decodes the header only. Throws InputError when the file can't be read as a PNG.
//
// Loading and probing refuse, before anything is allocated, a chunk whose length runs past the
// end of the file and a header whose pixels could not come out of a file of its size (deflate
// expands at most 1032 times): a few bytes must not cost gigabytes.
bool imageFormat(const InputFile& file, PngColour colour, int bitDepth, int32_t width,
                 int32_t height);

// Sees row v (`width` depths) of an image as loaded, before any filling: each row once, in order.
using RowObserver = std::function<void(size_t v, const float* row)>;

// The depth map of `file`: any PNG, converted to 16-bit gray as png++ converts it, each sample
// to its depth by sampleDepth, each row seen by `observe` when given. Throws InputError when it
// is no readable PNG, std::bad_alloc when memory runs out; an image is never half built.
// With `buffers`, the image's buffer comes from there (see DepthImage::uninitialized).
DepthImage loadDepth(const InputFile& file, const RowObserver* observe = nullptr,
                     PairBuffers* buffers = nullptr);

// loadDepth(file) with fillHoles() done on it, bit for bit, each row filled while it is still
// in the cache; the holes it fills are added to `count` when given, and `observe`, when given,
// sees each row as loaded, before it is filled. Throws as loadDepth does.
DepthImage loadDepthFilled(const InputFile& file, HoleCount* count = nullptr,
                           const RowObserver* observe = nullptr, PairBuffers* buffers = nullptr);

}  // namespace grendlock
