// The project's own inflater of a whole zlib stream into a buffer of known size, with zlib's
// decisions on every stream it takes.
#pragma once

#include <cstddef>

namespace grendlock {

// Inflates the zlib stream `in` (`inSize` bytes) into exactly `outSize` bytes at `out`.
//
// The contract is "decodes or defers". True only when zlib's inflate (a 15-bit window, the
// stream given whole, `outSize` bytes of room) would end the stream with Z_STREAM_END, having
// written exactly these `outSize` bytes and used every input byte, its checksum right. False
// for every stream zlib refuses, and for the streams left to zlib (and libpng) to decide: a
// header that declares a window other than 32 KiB (libpng inflates row by row, so a match
// reaching back beyond a smaller window fails there) or a preset dictionary. `out` holds
// anything after false.
//
// Refused here, as zlib refuses them: a wrong header check or method; a block type 3; a stored
// block whose NLEN is not LEN's complement; HLIT > 286 or HDIST > 30; a code-length repeat
// with nothing before it or past the last length; over-subscribed or incomplete codes (a code
// of one codeword of one bit, allowed for literal/lengths and distances as zlib allows it,
// leaves the other codeword an error); no end-of-block code; literal/length symbols 286 and
// 287 and distances 30 and 31, in fixed and dynamic blocks; a distance beyond the output so
// far; more output than `outSize`, or less; a stream that runs out; anything after the final
// block other than the four bytes of a right Adler-32.
bool inflateZlib(const unsigned char* in, size_t inSize, unsigned char* out, size_t outSize);

}  // namespace grendlock
