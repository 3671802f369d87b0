// Differential fuzz target of the inflater against zlib: whatever it accepts, zlib accepts with
// the very same bytes, and whatever zlib accepts with the 32 KiB window and no dictionary, it
// accepts too.
//
// Input: one byte choosing the output size, then a zlib stream. The size is what zlib inflates
// the stream to, now and then a few bytes more or less. The mutator repairs the header check
// and the checksum most of the time, so that mutations reach the blocks behind them; half of the
// time it mutates the inflated data instead and compresses it anew (any level, window and
// strategy, stored and fixed blocks among them).
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "inflate.h"

using namespace grendlock;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

constexpr size_t kLargest = size_t{4} << 20;  // the output sizes tried

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "the inflater %s\n", what);
  std::abort();
}

// zlib's inflate of the whole stream with `room` bytes for the output: whether it ends the
// stream there with exactly `room` bytes and no input left; `out` holds what it wrote.
bool zlibAccepts(const uint8_t* in, size_t size, size_t room, std::vector<uint8_t>& out) {
  out.assign(room + 1, 0);  // never empty: zlib takes no null output pointer
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(room);
  int status = Z_OK;
  while (status == Z_OK) status = inflate(&z, Z_NO_FLUSH);
  const bool accepted = status == Z_STREAM_END && z.total_out == room && z.avail_in == 0;
  inflateEnd(&z);
  return accepted;
}

// How far the raw deflate data after the header inflates, checksum aside: its output, and where
// in the stream it ended (0 when it did not).
std::string inflateLoosely(const uint8_t* in, size_t size, size_t& end) {
  end = 0;
  std::string out;
  if (size < 2) return out;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(in + 2);
  z.avail_in = static_cast<uInt>(size - 2);
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK && out.size() < kLargest) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  if (status == Z_STREAM_END) end = 2 + (size - 2 - z.avail_in);
  inflateEnd(&z);
  return out;
}

void putBigEndian32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// The header's check bits made right for its first byte and dictionary flag.
void fixHeader(uint8_t* stream, size_t size) {
  if (size < 2) return;
  stream[1] = static_cast<uint8_t>(stream[1] & 0xe0);
  stream[1] = static_cast<uint8_t>(stream[1] + (31 - (stream[0] * 256 + stream[1]) % 31) % 31);
}

// The checksum of what the deflate data inflates to, written after its end, and the stream cut
// four bytes after it.
void fixChecksum(uint8_t* stream, size_t& size, size_t maxSize) {
  size_t end = 0;
  const std::string raw = inflateLoosely(stream, size, end);
  if (end == 0 || end + 4 > maxSize) return;
  putBigEndian32(stream + end, static_cast<uint32_t>(adler32(
                                   1, reinterpret_cast<const Bytef*>(raw.data()), raw.size())));
  size = end + 4;
}

bool recompress(uint8_t* stream, size_t& size, size_t maxSize, std::mt19937& random) {
  size_t end = 0;
  std::string raw = inflateLoosely(stream, size, end);
  const size_t rawSize = raw.size();
  raw.resize(rawSize + 256);
  raw.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(&raw[0]), rawSize, raw.size()));
  static const int kLevels[] = {0, 1, 3, 6, 9};
  static const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_RLE, Z_HUFFMAN_ONLY, Z_FILTERED};
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, kLevels[random() % 5], Z_DEFLATED, 9 + static_cast<int>(random() % 7),
                   1 + static_cast<int>(random() % 9), kStrategies[random() % 5]) != Z_OK)
    return false;
  std::string packed(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(&raw[0]);
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(&packed[0]);
  z.avail_out = static_cast<uInt>(packed.size());
  int status = Z_OK;
  // Now and then a flush between the pieces: empty stored blocks and block ends mid-stream.
  if (random() % 4 == 0 && raw.size() > 1) {
    z.avail_in = static_cast<uInt>(random() % raw.size());
    deflate(&z, random() % 2 ? Z_SYNC_FLUSH : Z_FULL_FLUSH);
    z.avail_in = static_cast<uInt>(raw.size() - (z.next_in - reinterpret_cast<Bytef*>(&raw[0])));
  }
  status = deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END || packed.size() > maxSize) return false;
  // A header of the 32 KiB window most of the time: the one the inflater takes.
  if (random() % 8 != 0) {
    packed[0] = static_cast<char>(0x78);
    fixHeader(reinterpret_cast<uint8_t*>(&packed[0]), packed.size());
  }
  std::memcpy(stream, packed.data(), packed.size());
  size = packed.size();
  return true;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  std::mt19937 random(seed);
  if (size < 1 || maxSize < 2) return LLVMFuzzerMutate(data, size, maxSize);
  if (random() % 8 == 0) data[0] = static_cast<uint8_t>(random());
  size_t streamSize = size - 1;
  if (random() % 2 != 0 || !recompress(data + 1, streamSize, maxSize - 1, random)) {
    streamSize = LLVMFuzzerMutate(data + 1, streamSize, maxSize - 1);
    if (random() % 8 != 0) fixHeader(data + 1, streamSize);
    if (random() % 8 != 0) fixChecksum(data + 1, streamSize, maxSize - 1);
  }
  return 1 + streamSize;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* stream = data + 1;
  const size_t streamSize = size - 1;
  size_t end = 0;
  const size_t natural = inflateLoosely(stream, streamSize, end).size();
  // Mostly the size the stream has; else up to 8 bytes off it, either way.
  const int offset = (data[0] & 0xf0) != 0 ? 0 : static_cast<int>(data[0] & 0x0f) - 8;
  if (offset < 0 && natural < static_cast<size_t>(-offset)) return 0;
  const size_t room = natural + offset;
  if (room > kLargest) return 0;
  std::vector<uint8_t> expected;
  const bool zlib = zlibAccepts(stream, streamSize, room, expected);
  std::vector<uint8_t> out(room);  // exactly: a write past it is the sanitizer's to catch
  const bool own = inflateZlib(stream, streamSize, out.data(), room);
  if (own && !zlib) fail("accepted a stream that zlib refuses");
  if (own && room > 0 && std::memcmp(out.data(), expected.data(), room) != 0)
    fail("gave other bytes than zlib");
  const bool plainHeader = streamSize >= 2 && stream[0] == 0x78 && (stream[1] & 0x20) == 0;
  if (zlib && plainHeader && !own) fail("refused a stream that zlib accepts");
  return 0;
}
