// The PNG layout that the readers and the writer share: the signature, the chunks' big-endian
// fields, and the limits of the format and of the libpng the build links.
#pragma once

#include <cstdint>
#include <string>

namespace grendlock {

// The eight bytes that every PNG file starts with.
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The format's largest chunk length and image side, 2^31 - 1.
constexpr uint32_t kPngLengthLimit = 0x7fffffff;

// A chunk is its data's length, its four-letter type, the data and the CRC-32 of type and data,
// the length and CRC big-endian, as are the header's (IHDR's) width and height.
inline uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void appendBigEndian32(std::string& out, uint32_t value) {
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>(value >> (8 * k)));
}

// libpng's own limits in this build: beyond them it refuses the header, or the chunk, itself.
extern const uint32_t kLibpngWidthLimit;
extern const uint32_t kLibpngHeightLimit;
// The largest chunk data libpng reads (beyond it: "chunk data is too large"), image data aside:
// an IDAT of up to this many bytes is always read.
extern const uint32_t kLibpngChunkLimit;

}  // namespace grendlock
