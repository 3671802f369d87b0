// Rendering: the error classes of the error image and the checked PNG writer of every picture.
#pragma once

#include <png++/png.hpp>
#include <string>

// Error classes of errorImage, one row each: lower bound, upper bound, red, green, blue.
// A row holds the error measure e when lower <= e < upper.
extern const float LC[10][5];

// Writes `image` as a PNG with libpng's default compression and filters. Unlike png++'s own
// write, a failure anywhere, the final flush and close included, throws (png::std_error when
// the file can't be created, png::error otherwise) and removes the cut file.
void writePng(png::image<png::rgb_pixel>& image, const std::string& path);
