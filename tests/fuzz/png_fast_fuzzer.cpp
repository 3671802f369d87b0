// Differential fuzz target of the fast decoding path: whenever it decodes a file, libpng (through
// png++, as the loader reads) must decode the same bytes to the same samples without a warning.
//
// Input: one PNG file. The mutator repairs what a mutation breaks before any decoder gets to the
// interesting parts: every chunk's CRC and the zlib stream's checksum; half of the time it
// mutates the inflated rows instead and compresses them anew (with any window), so that the
// filters and samples are explored with a valid stream around them; now and then it makes the
// stream's header declare another window than the one it was made with.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpng_decode.h"
#include "png_fast.h"

using namespace grendlock;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "the fast path decoded a file that libpng %s\n", what);
  std::abort();
}

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void putBigEndian32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

struct Chunk {
  size_t at;  // its length field
  uint32_t length;
  bool imageData;
};

// The chunks that are whole, in order, from the end of the signature.
std::vector<Chunk> chunksOf(const uint8_t* file, size_t size) {
  std::vector<Chunk> chunks;
  for (size_t at = 8; at + 12 <= size;) {
    const uint32_t length = bigEndian32(file + at);
    if (length > size - at - 12) break;
    chunks.push_back({at, length, std::memcmp(file + at + 4, "IDAT", 4) == 0});
    at += 12 + size_t{length};
  }
  return chunks;
}

void fixCrcs(uint8_t* file, size_t size) {
  for (const Chunk& c : chunksOf(file, size))
    putBigEndian32(file + c.at + 8 + c.length,
                   static_cast<uint32_t>(crc32(0, file + c.at + 4, c.length + 4)));
}

// The deflate data of the IDATs inflated as far as it goes, ignoring the checksum; `end` is
// where, in the joined image data, the deflate stream ended (0 when it did not).
std::string inflateLoosely(const std::string& joined, size_t& end) {
  end = 0;
  std::string out;
  if (joined.size() < 2) return out;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(joined.data() + 2));
  z.avail_in = static_cast<uInt>(joined.size() - 2);
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK && out.size() < (size_t{64} << 20)) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  if (status == Z_STREAM_END) end = 2 + (joined.size() - 2 - z.avail_in);
  inflateEnd(&z);
  return out;
}

std::string joinedImageData(const uint8_t* file, const std::vector<Chunk>& chunks) {
  std::string joined;
  for (const Chunk& c : chunks)
    if (c.imageData) joined.append(reinterpret_cast<const char*>(file + c.at + 8), c.length);
  return joined;
}

// Writes the zlib checksum of what the stream inflates to after its end, where it has room.
void fixChecksum(uint8_t* file, size_t size) {
  const std::vector<Chunk> chunks = chunksOf(file, size);
  size_t end = 0;
  const std::string raw = inflateLoosely(joinedImageData(file, chunks), end);
  if (end == 0) return;
  uint8_t adler[4];
  putBigEndian32(adler, static_cast<uint32_t>(
                            adler32(1, reinterpret_cast<const Bytef*>(raw.data()), raw.size())));
  size_t offset = 0;  // in the joined image data
  for (const Chunk& c : chunks) {
    if (!c.imageData) continue;
    for (size_t k = 0; k < c.length; ++k, ++offset)
      if (offset >= end && offset < end + 4) file[c.at + 8 + k] = adler[offset - end];
  }
}

// Another window size in the zlib header, with its check bits right: a stream may declare less
// than the window its matches use, which only a row-by-row inflate refuses.
void setWindow(uint8_t* file, size_t size, unsigned windowBits) {
  for (const Chunk& c : chunksOf(file, size))
    if (c.imageData && c.length >= 2) {
      uint8_t* header = file + c.at + 8;
      header[0] = static_cast<uint8_t>(((windowBits - 8) << 4) | (header[0] & 0x0f));
      header[1] = static_cast<uint8_t>(header[1] & 0xe0);
      header[1] = static_cast<uint8_t>(header[1] + (31 - (header[0] * 256 + header[1]) % 31) % 31);
      return;
    }
}

// The image data inflated, mutated and compressed anew, cut into IDATs of a random size; false
// when there is no stream to start from or the result would not fit.
bool mutateRows(uint8_t* data, size_t& size, size_t maxSize, std::mt19937& random) {
  const std::vector<Chunk> chunks = chunksOf(data, size);
  size_t first = 0, last = 0;
  bool any = false;
  for (const Chunk& c : chunks)
    if (c.imageData) {
      if (!any) first = c.at;
      last = c.at + 12 + c.length;
      any = true;
    }
  if (!any) return false;
  size_t end = 0;
  std::string raw = inflateLoosely(joinedImageData(data, chunks), end);
  if (raw.empty()) return false;
  const size_t rawSize = raw.size();
  raw.resize(rawSize + 64);
  raw.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(&raw[0]), rawSize, raw.size()));
  static const int kLevels[] = {0, 1, 6, 9};
  const int level = kLevels[random() % 4];
  const int strategy = random() % 4 == 0 ? Z_FIXED : Z_DEFAULT_STRATEGY;
  const int windowBits = 9 + static_cast<int>(random() % 7);
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, strategy) != Z_OK) return false;
  std::string packed(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(&raw[0]);
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(&packed[0]);
  z.avail_out = static_cast<uInt>(packed.size());
  const int status = deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) return false;
  static const size_t kPieces[] = {1, 7, 64, 8192, ~size_t{0}};
  const size_t piece = kPieces[random() % 5];
  std::string file(reinterpret_cast<const char*>(data), first);
  for (size_t at = 0; at < packed.size(); at += piece) {
    const std::string body = packed.substr(at, piece);
    uint8_t length[4];
    putBigEndian32(length, static_cast<uint32_t>(body.size()));
    file.append(reinterpret_cast<const char*>(length), 4);
    file += "IDAT" + body + "CRC_";
  }
  file.append(reinterpret_cast<const char*>(data + last), size - last);
  if (file.size() > maxSize) return false;
  std::memcpy(data, file.data(), file.size());
  size = file.size();
  return true;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  std::mt19937 random(seed);
  if (random() % 2 != 0 || !mutateRows(data, size, maxSize, random)) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    if (random() % 8 != 0) fixChecksum(data, size);  // now and then a wrong one stays
  }
  if (random() % 8 == 0) setWindow(data, size, 8 + static_cast<unsigned>(random() % 8));
  if (random() % 16 != 0) fixCrcs(data, size);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  PlainGray plain;
  if (!plain.decode(bytes)) return 0;
  const fixtures::LibpngDecode reference = fixtures::libpngDecode(bytes);
  if (!reference.decoded) fail(("refuses: " + reference.error).c_str());
  if (!reference.warnings.empty()) fail(("warns about: " + reference.warnings.front()).c_str());
  if (reference.width != plain.width() || reference.height != plain.height())
    fail("gives another size");
  std::vector<float> row(plain.width());
  for (size_t v = 0; v < plain.height(); ++v) {
    plain.row(v, row.data());
    for (size_t u = 0; u < row.size(); ++u) {
      const float expected = fixtures::sampleDepth(reference.samples[v * row.size() + u]);
      if (std::memcmp(&row[u], &expected, sizeof expected) != 0) fail("gives other samples");
    }
  }
  return 0;
}
