// PNG files assembled chunk by chunk, for the tests' defects and the benchmark's odd writers; a
// header of its own so that the benchmark can have it without the test fixtures.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace fixtures {

// One PNG chunk with a right CRC, for files assembled chunk by chunk: its length field says
// `claimed`, by default the body's true length.
inline std::string pngChunk(const std::string& type, const std::string& body, uint32_t claimed) {
  std::string c;
  for (int shift = 24; shift >= 0; shift -= 8) c += static_cast<char>((claimed >> shift) & 0xff);
  c += type + body;
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(4 + body.size()));
  for (int shift = 24; shift >= 0; shift -= 8) c += static_cast<char>((crc >> shift) & 0xff);
  return c;
}
inline std::string pngChunk(const std::string& type, const std::string& body) {
  return pngChunk(type, body, static_cast<uint32_t>(body.size()));
}

}  // namespace fixtures
