// The checksums give zlib's very values at every length, alignment and starting value, on the
// vector paths and on their tails.
#include "checksums.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

using namespace grendlock;

namespace {

std::vector<unsigned char> bytesOf(size_t n, unsigned seed, int kind) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(n);
  for (unsigned char& b : bytes)
    b = kind == 0 ? static_cast<unsigned char>(random()) : kind == 1 ? 0 : 0xff;
  return bytes;
}

TEST(Checksums, EqualZlibsAtEveryLengthAndAlignment) {
  for (int kind = 0; kind < 3; ++kind)  // random bytes, all zeros, all ones
    for (size_t n = 0; n <= 300; ++n)
      for (size_t offset = 0; offset < 16; offset += (n < 100 ? 1 : 5)) {
        // One byte more, so that even no bytes lie somewhere: zlib reads a null pointer as its
        // start.
        const std::vector<unsigned char> buffer =
            bytesOf(n + offset + 1, static_cast<unsigned>(n), kind);
        const unsigned char* p = buffer.data() + offset;
        for (const uint32_t start : {0u, 0x12345678u, 0xffffffffu})
          ASSERT_EQ(crc32Of(start, p, n), crc32(start, p, static_cast<uInt>(n)))
              << "kind " << kind << ", " << n << " bytes at " << offset << ", from " << start;
        ASSERT_EQ(adler32Of(p, n), adler32(1, p, static_cast<uInt>(n)))
            << "kind " << kind << ", " << n << " bytes at " << offset;
      }
}

TEST(Checksums, EqualZlibsOnLargeBuffersAndWhenContinued) {
  // Past Adler-32's reduction blocks (5552 bytes) many times over, and a CRC run in two parts.
  for (const size_t n :
       {size_t{5551}, size_t{5552}, size_t{5553}, size_t{65536 + 7}, size_t{3} << 20})
    for (int kind = 0; kind < 3; ++kind) {
      const std::vector<unsigned char> buffer = bytesOf(n, 7, kind);
      EXPECT_EQ(crc32Of(0, buffer.data(), n), crc32(0, buffer.data(), static_cast<uInt>(n))) << n;
      EXPECT_EQ(adler32Of(buffer.data(), n), adler32(1, buffer.data(), static_cast<uInt>(n))) << n;
      const size_t half = n / 2 + 3;
      EXPECT_EQ(crc32Of(crc32Of(0, buffer.data(), half), buffer.data() + half, n - half),
                crc32(0, buffer.data(), static_cast<uInt>(n)))
          << n;
    }
}

}  // namespace
