// PNG input: reading an input file once, the header probe, and the limits the loader puts in
// front of libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <png++/png.hpp>
#include <string>

// The bytes of one input file (only its first eight when they are not a PNG signature), read
// through one descriptor that was opened without blocking and found to be a regular file: a FIFO or
// a device can't hang the run, and the probe, the loader and the ground-truth copy all see the very
// file that was checked.
class InputFile {
 public:
  // Throws png::std_error (the path, ": " and the system's reason) when the file can't be
  // opened or read, png::error when it is no regular file, std::bad_alloc when it does not fit.
  explicit InputFile(const std::string& path);

  const std::string& path() const { return path_; }
  const std::string& bytes() const { return bytes_; }

  // Throws png::error when a chunk's length runs past the end of the file, up to the first
  // IDAT (`pastImageData` false, what a header read needs) or up to IEND.
  void checkChunks(bool pastImageData) const;

 private:
  std::string path_;
  std::string bytes_;
};

// True exactly when the PNG header of `path` holds this colour type, bit depth, width and
// height. Decodes the header only. Throws png::error when the file can't be read as a PNG.
//
// Loading and probing refuse, before anything is allocated, a chunk whose length runs past the
// end of the file and a header whose pixels could not come out of a file of its size (deflate
// expands at most 1032 times): a few bytes must not cost gigabytes.
bool imageFormat(std::string path, png::color_type colorType, size_t bitDepth, int32_t width,
                 int32_t height);
bool imageFormat(const InputFile& file, png::color_type colorType, size_t bitDepth, int32_t width,
                 int32_t height);
