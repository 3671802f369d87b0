// The two checksums of a PNG file with zlib's very values: the chunks' CRC-32 and the image data's
// Adler-32, each faster than zlib's own where the processor allows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace grendlock {

// zlib's crc32(crc, p, n): `crc` (0 to start) continued over `n` bytes.
uint32_t crc32Of(uint32_t crc, const unsigned char* p, size_t n);

// zlib's adler32(1, p, n): the checksum of `n` bytes.
uint32_t adler32Of(const unsigned char* p, size_t n);

}  // namespace grendlock
