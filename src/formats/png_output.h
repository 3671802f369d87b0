// PNG output: pictures as the bytes of PNG files, by libpng or, for a picture shown once, quickly.
#pragma once

#include <string>

#include "rendering.h"

namespace grendlock {

// How encodePng compresses. The defaults are libpng's, those of the command line's products; a
// picture that is only looked at may trade size for time.
struct PngEncoding {
  int level = -1;          // zlib's level, -1 for libpng's default
  bool subFilter = false;  // every row with the "sub" filter instead of libpng's choice per row
  // Every row "sub"-filtered and deflated at libdeflate's fastest level, level and subFilter
  // aside: faster than libpng at zlib's fastest level, and smaller.
  bool quick = false;
};

// The encoding of a picture made to be shown once.
constexpr PngEncoding kQuickPng{1, true, true};

// `picture` as the bytes of a PNG file, by `encoding` (libpng's default compression and filters
// unless asked). Throws std::runtime_error with libpng's text when libpng refuses it (a picture
// without a pixel, one too large), std::bad_alloc when memory runs out.
std::string encodePng(const Picture& picture, const PngEncoding& encoding = PngEncoding());

// `height` rows of `width` grey bytes (row-major) as the bytes of an 8-bit grey PNG file, encoded
// as kQuickPng encodes a picture. Throws std::runtime_error for a picture without a pixel or one
// too large, std::bad_alloc when memory runs out.
std::string encodeQuickGreyPng(const unsigned char* grey, size_t width, size_t height);

}  // namespace grendlock
