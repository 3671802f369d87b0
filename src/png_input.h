// PNG input: the header probe and the limits the loader puts in front of libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <png++/png.hpp>
#include <string>

// True exactly when the PNG header of `path` holds this colour type, bit depth, width and
// height. Reads the header only. Throws png::error when the file can't be read as a PNG.
//
// Loading and probing refuse, before anything is allocated, a chunk whose length runs past the
// end of the file and a header whose pixels could not come out of a file of its size (deflate
// expands at most 1032 times): a few bytes must not cost gigabytes.
bool imageFormat(std::string path, png::color_type colorType, size_t bitDepth, int32_t width,
                 int32_t height);
