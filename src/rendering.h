// Rendering: the error classes of the error image, and the PNG encoder and writer of every
// picture.
#pragma once

#include <png++/png.hpp>
#include <string>

namespace grendlock {

// Error classes of errorImage, one row each: lower bound, upper bound, red, green, blue.
// A row holds the error measure e when lower <= e < upper.
extern const float LC[10][5];

// `image` as the bytes of a PNG file, with libpng's default compression and filters.
// Throws png::error when libpng fails, std::bad_alloc when memory runs out.
std::string encodePng(png::image<png::rgb_pixel>& image);

// Writes encodePng(image) to `path`, replacing what is there as a whole (see replaceFile in
// file_system.h): a link at the path's last name is replaced, not followed. Throws
// png::std_error (the path and the system's reason) when the file can't be written in full;
// the old file is then left as it was and nothing cut remains.
void writePng(png::image<png::rgb_pixel>& image, const std::string& path);

}  // namespace grendlock
