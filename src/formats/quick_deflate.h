// A zlib stream made for speed rather than size, for pictures that are looked at once.
#pragma once

#include <cstddef>
#include <string>

namespace grendlock {

// `size` bytes from `data` as a zlib stream (RFC 1950: header, deflate blocks, Adler-32) that
// any inflater reads: greedy matches found through one hash slot a position, each block with
// Huffman codes of its own, or stored where that would be larger. About twice as fast as
// zlib's fastest level, a few per cent larger. Throws std::bad_alloc when memory runs out.
std::string quickZlib(const unsigned char* data, size_t size);

}  // namespace grendlock
