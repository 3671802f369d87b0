// Tests of the quick zlib encoder: every stream inflates, by zlib itself, to the very bytes given.
#include "quick_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

using namespace grendlock;

namespace {

using Bytes = std::vector<unsigned char>;

// zlib's inflation of a whole stream, or a failure with zlib's reason.
::testing::AssertionResult inflatesTo(const std::string& stream, const Bytes& expected) {
  Bytes out(expected.size() + 1);
  uLongf size = out.size();
  const int status =
      uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(stream.data()), stream.size());
  if (status != Z_OK) return ::testing::AssertionFailure() << "zlib says " << status;
  out.resize(size);
  if (out != expected) return ::testing::AssertionFailure() << "other bytes came out";
  if (stream.size() > expected.size() + expected.size() / 4096 + 1024)
    return ::testing::AssertionFailure() << "larger than stored: " << stream.size();
  return ::testing::AssertionSuccess();
}

Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (unsigned char& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// `n` bytes built of runs, copies from random distances (the window's edge among them) and noise,
// as a picture's filtered rows are.
Bytes mixed(std::mt19937& rng, size_t n) {
  Bytes b;
  while (b.size() < n) {
    const unsigned kind = rng() % 4;
    const size_t length = 1 + rng() % 600;
    if (kind == 0 || b.empty()) {
      const Bytes noise = randomBytes(rng, length);
      b.insert(b.end(), noise.begin(), noise.end());
    } else if (kind == 1) {
      b.insert(b.end(), length, static_cast<unsigned char>(rng() % 3));
    } else {
      const size_t far[] = {1, 3, 32767, 32768, 32769, 1 + rng() % b.size()};
      const size_t distance = std::min(b.size(), far[rng() % 6]);
      for (size_t k = 0; k < length; ++k) b.push_back(b[b.size() - distance]);
    }
  }
  b.resize(n);
  return b;
}

std::string quick(const Bytes& b) { return quickZlib(b.data(), b.size()); }

}  // namespace

// Inputs named for what they take the encoder through.
TEST(QuickZlib, InflatesToTheBytesGiven) {
  std::mt19937 rng(5);
  Bytes counting(70000);
  for (size_t k = 0; k < counting.size(); ++k) counting[k] = static_cast<unsigned char>(k);
  Bytes longest(300, 'a');                 // one run: matches of 258, then the rest
  Bytes window = randomBytes(rng, 40000);  // the same bytes exactly the window apart, and one more
  window.insert(window.end(), window.begin(), window.begin() + 40000);
  Bytes literalsOnly = randomBytes(rng, size_t{1} << 15);  // a block's worth of symbols exactly
  Bytes overBlocks = randomBytes(rng, (size_t{1} << 15) + 1);
  Bytes pattern;  // matches that overlap what they copy
  for (int k = 0; k < 999; ++k) pattern.push_back(static_cast<unsigned char>("abc"[k % 3]));
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"one byte", {42}},
      {"three bytes, too short to match", {7, 7, 7}},
      {"four equal bytes", {7, 7, 7, 7}},
      {"five equal bytes: a match of one", {7, 7, 7, 7, 7}},
      {"a pattern three bytes long", pattern},
      {"a megabyte of zeros", Bytes(size_t{1} << 20, 0)},
      {"noise, stored", randomBytes(rng, 300000)},
      {"every byte value in turn", counting},
      {"the longest match and after", longest},
      {"copies at the window's edge", window},
      {"a block of literals exactly", literalsOnly},
      {"one symbol past a block", overBlocks},
  };
  for (const Case& c : cases) EXPECT_TRUE(inflatesTo(quick(c.bytes), c.bytes)) << c.name;
}

TEST(QuickZlib, MixedInputsOfEverySize) {
  std::mt19937 rng(6);
  for (int round = 0; round < 300; ++round) {
    const size_t n = round < 100 ? static_cast<size_t>(round) : rng() % 200000;
    const Bytes b = mixed(rng, n);
    ASSERT_TRUE(inflatesTo(quick(b), b)) << "round " << round << ", " << n << " bytes";
  }
}

// Noise of 240 to 256 levels codes to about what it stores to: the block's cost both ways, its
// code-length runs' extra bits counted, must pick the smaller (stored: two bytes of header, one
// of the block's, four of its length, four of Adler-32; coded may end a byte later, its last
// bits padded).
TEST(QuickZlib, ABlockNearlyAsLargeCodedAsStoredIsNeverLarger) {
  for (unsigned seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    const unsigned levels = 240 + seed % 17;
    Bytes b(1000 + rng() % 31000);  // one block
    for (unsigned char& c : b)
      c = static_cast<unsigned char>((rng() % levels) * 255 / (levels - 1));
    const std::string z = quick(b);
    ASSERT_TRUE(inflatesTo(z, b)) << seed;
    EXPECT_LE(z.size(), b.size() + 12) << "seed " << seed;
  }
}

// What it is for: flat and repeating data shrinks much, noise costs next to nothing more.
TEST(QuickZlib, CompressesWhatRepeatsAndStoresWhatDoesNot) {
  std::mt19937 rng(7);
  EXPECT_LT(quick(Bytes(size_t{1} << 20, 0)).size(), 10000u);
  // A copy of 258 is length code 285 alone: 284 with 31 extra bits would inflate (in zlib) to
  // the same bytes, five bits a copy dearer.
  EXPECT_LT(quick(Bytes(size_t{1} << 20, 0)).size(), 5000u);
  const Bytes noise = randomBytes(rng, 1 << 20);
  EXPECT_LT(quick(noise).size(), noise.size() + noise.size() / 8000 + 64);
  const Bytes b = mixed(rng, 1 << 20);
  uLongf bound = compressBound(b.size());
  Bytes z(bound);
  ASSERT_EQ(compress2(z.data(), &bound, b.data(), b.size(), 1), Z_OK);
  EXPECT_LT(quick(b).size(), bound * 5 / 4);  // within a quarter of zlib's fastest level
}
