// Tests of the fast decoding path: the files it takes give libpng's very samples, and every other
// file, malformed or merely unusual, is decided by libpng with libpng's own message.
#include "png_fast.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "depth_image.h"
#include "fixtures.h"
#include "libpng_decode.h"
#include "png_chunk.h"
#include "png_input.h"
#include "temp_dir.h"

using namespace grendlock;

namespace {

using fixtures::pngChunk;

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

std::string be32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  return s;
}

std::string header(uint32_t w, uint32_t h, int depth = 16, int color = 0, int interlace = 0) {
  return be32(w) + be32(h) + static_cast<char>(depth) + static_cast<char>(color) + '\0' + '\0' +
         static_cast<char>(interlace);
}

// Deterministic samples with both smooth stretches and noise, so that every filter's carries
// and every Paeth choice come up.
std::vector<uint16_t> samplesFor(uint32_t w, uint32_t h, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint16_t> s(size_t{w} * h);
  for (size_t k = 0; k < s.size(); ++k) {
    const unsigned r = random();
    s[k] = (r & 3) == 0 ? static_cast<uint16_t>(r >> 16)
                        : static_cast<uint16_t>((k > 0 ? s[k - 1] : 1000) + (r >> 28) - 8);
  }
  return s;
}

// The filtered rows of 16-bit gray samples, row v with filter filters[v % size].
std::string filtered(uint32_t w, uint32_t h, const std::vector<uint16_t>& samples,
                     const std::vector<int>& filters) {
  const size_t n = 2 * size_t{w};
  std::vector<unsigned char> raw(n * h), zeros(n, 0);
  for (size_t k = 0; k < samples.size(); ++k) {
    raw[2 * k] = static_cast<unsigned char>(samples[k] >> 8);
    raw[2 * k + 1] = static_cast<unsigned char>(samples[k]);
  }
  std::string out;
  for (size_t v = 0; v < h; ++v) {
    const unsigned char* x = raw.data() + v * n;
    const unsigned char* b = v == 0 ? zeros.data() : x - n;
    const int filter = filters[v % filters.size()];
    out += static_cast<char>(filter);
    for (size_t k = 0; k < n; ++k) {
      const int a = k >= 2 ? x[k - 2] : 0, up = b[k], c = k >= 2 ? b[k - 2] : 0;
      int predicted = 0;
      if (filter == 1) predicted = a;
      if (filter == 2) predicted = up;
      if (filter == 3) predicted = (a + up) / 2;
      if (filter == 4) {
        const int p = a + up - c, pa = std::abs(p - a), pb = std::abs(p - up), pc = std::abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
      }
      out += static_cast<char>((x[k] - predicted) & 0xff);
    }
  }
  return out;
}

std::string deflated(const std::string& raw, int level = 6, int windowBits = 15,
                     int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 9, strategy) != Z_OK) std::abort();
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A PNG of these chunks' bodies: IHDR, the image data cut into `pieces`, IEND.
std::string png(const std::string& ihdr, const std::vector<std::string>& pieces) {
  std::string file = kSignature + pngChunk("IHDR", ihdr);
  for (const std::string& piece : pieces) file += pngChunk("IDAT", piece);
  return file + pngChunk("IEND", "");
}

std::vector<std::string> cut(const std::string& data, size_t size) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < data.size(); at += size) pieces.push_back(data.substr(at, size));
  return pieces;
}

// What the fast path gives for the bytes, as 16-bit samples; false when it hands them over.
bool fastSamples(const std::string& bytes, std::vector<uint16_t>& samples,
                 PairBuffers* buffers = nullptr) {
  PlainGray plain;
  if (!plain.decode(bytes, buffers)) return false;
  std::vector<float> row(plain.width());
  samples.clear();
  for (size_t v = 0; v < plain.height(); ++v) {
    plain.row(v, row.data());
    for (float depth : row)
      samples.push_back(depth < 0.0f ? 0 : static_cast<uint16_t>(depth * 256));
  }
  return true;
}

// The one-sided rule on one file: what the fast path takes, libpng decodes to the same samples
// without a word. True when the fast path took it.
bool takenExactly(const std::string& bytes) {
  std::vector<uint16_t> fast;
  if (!fastSamples(bytes, fast)) return false;
  const fixtures::LibpngDecode reference = fixtures::libpngDecode(bytes);
  EXPECT_TRUE(reference.decoded) << reference.error;
  EXPECT_TRUE(reference.warnings.empty()) << reference.warnings.front();
  EXPECT_EQ(fast, reference.samples);
  return true;
}

// The whole loader on the bytes, from a file: its depths, or its message.
std::string load(const std::string& bytes, std::vector<float>& depths) {
  const fixtures::TempDir dir;
  const std::string path = dir.path() + "/f.png";
  std::ofstream(path, std::ios::binary) << bytes;
  try {
    const DepthImage image = fixtures::loadDepth(path);
    depths.assign(image.data(), image.data() + image.pixelCount());
    return "";
  } catch (const InputError& e) {
    return e.what();
  }
}

TEST(FastPath, EachFilterAtEveryWidthGivesLibpngsSamples) {
  for (int filter = 0; filter <= 4; ++filter)
    for (uint32_t w = 1; w <= 1216; ++w) {
      const uint32_t h = 3;  // the first row has zeros above it
      const std::string raw = filtered(w, h, samplesFor(w, h, w), {filter});
      ASSERT_TRUE(takenExactly(png(header(w, h), {deflated(raw, 1)})))
          << "filter " << filter << ", width " << w;
      if (HasFailure()) FAIL() << "filter " << filter << ", width " << w;
    }
}

// Paeth's choice is made from precomputed intervals where SSE2 is there: every triple of left,
// above and upper-left bytes must still give the predictor's own choice. Along a row's even bytes
// each pair (upper left, above) of the row above comes up once, and over 256 rows every left byte
// meets each pair.
TEST(FastPath, PaethUndoneForEveryTripleOfBytes) {
  const size_t chain = 2 * 65536, bytes = 2 * chain;
  std::vector<unsigned char> above(bytes), row(bytes), expected(bytes);
  for (size_t i = 0; i < chain; ++i) {
    above[2 * i] = static_cast<unsigned char>(i % 2 == 0 ? i / 2 >> 8 : i / 2);
    above[2 * i + 1] = static_cast<unsigned char>(i * 7);
  }
  for (unsigned s = 0; s < 256; ++s) {
    for (size_t k = 0; k < bytes; ++k) {
      expected[k] = static_cast<unsigned char>(s + 37 * (k / 2) + 101 * (k % 2));
      const int a = k >= 2 ? expected[k - 2] : 0, b = above[k], c = k >= 2 ? above[k - 2] : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      row[k] = static_cast<unsigned char>(expected[k] - predicted);
    }
    unfilterRow(4, row.data(), above.data(), bytes);
    ASSERT_EQ(row, expected) << "rows from " << s;
  }
}

TEST(FastPath, MixedFiltersAndLoaderPaths) {
  // The widest spans several of the checksum's reduction blocks.
  for (uint32_t w : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 301u, 1216u}) {
    const uint32_t h = 11;
    const std::vector<uint16_t> samples = samplesFor(w, h, 7 * w);
    const std::string file =
        png(header(w, h), {deflated(filtered(w, h, samples, {4, 1, 3, 0, 2, 4, 3}))});
    ASSERT_TRUE(takenExactly(file)) << w;
    // The loader takes the same path, filled or not, and gives libpng's depths.
    std::vector<float> depths;
    ASSERT_EQ(load(file, depths), "");
    ASSERT_EQ(depths.size(), samples.size());
    for (size_t k = 0; k < samples.size(); ++k) {
      const float expected = fixtures::sampleDepth(samples[k]);
      ASSERT_EQ(std::memcmp(&depths[k], &expected, sizeof expected), 0) << w << " " << k;
    }
  }
}

// A run's decoders take their filtered rows from the pairs before them: a buffer still holding
// another file's rows, whole, unfiltered or cut short by a refused stream, must give the very
// samples a fresh one gives.
TEST(FastPath, ReusedRowBuffersGiveTheBitsOfFreshOnes) {
  const uint32_t w = 300, h = 120;  // rows of 72120 bytes: large enough to be kept
  const size_t rowsSize = size_t{h} * (1 + 2 * w);
  const std::vector<uint16_t> first = samplesFor(w, h, 1), second = samplesFor(w, h, 2);
  const std::string good = png(header(w, h), {deflated(filtered(w, h, first, {4, 1, 3, 0, 2}))});
  const std::string other = png(header(w, h), {deflated(filtered(w, h, second, {2, 4, 0, 3, 1}))});
  const std::string rows = filtered(w, h, second, {1});
  std::string badFilter = rows;
  badFilter[rowsSize - 1 - 2 * w] = 7;  // the last row's filter, once every byte is inflated
  const std::string data = deflated(rows);
  const std::vector<std::pair<const char*, std::string>> before = {
      {"a whole file", good},
      {"a stream a row short", png(header(w, h), {deflated(rows.substr(0, rowsSize - 601))})},
      {"a stream cut in the middle", png(header(w, h), {data.substr(0, data.size() / 2)})},
      {"a bad filter in the last row", png(header(w, h), {deflated(badFilter)})},
  };
  std::vector<uint16_t> fresh;
  ASSERT_TRUE(fastSamples(other, fresh));
  for (const auto& [what, earlier] : before) {
    PairBuffers buffers(1);
    // A stale buffer of the size, every byte set, is the one the decoders take.
    auto* stale = static_cast<unsigned char*>(std::malloc(rowsSize));
    ASSERT_NE(stale, nullptr);
    std::memset(stale, 0xa5, rowsSize);
    buffers.keepBlock(stale, rowsSize);
    std::vector<uint16_t> samples;
    EXPECT_EQ(fastSamples(earlier, samples, &buffers), earlier == good) << what;
    ASSERT_TRUE(fastSamples(other, samples, &buffers)) << what;
    EXPECT_EQ(samples, fresh) << "after " << what;
    // The one buffer went round: it is the one kept now.
    unsigned char* kept = buffers.block(rowsSize);
    EXPECT_EQ(kept, stale) << what;
    buffers.keepBlock(kept, rowsSize);
  }
}

// A file with the right CRCs everywhere, after a change made to its chunks' bodies.
std::string recrc(std::string file) {
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = (uint32_t{static_cast<unsigned char>(file[at])} << 24) |
                            (uint32_t{static_cast<unsigned char>(file[at + 1])} << 16) |
                            (uint32_t{static_cast<unsigned char>(file[at + 2])} << 8) |
                            static_cast<unsigned char>(file[at + 3]);
    if (length > file.size() - at - 12) break;
    file.replace(at + 8 + length, 4,
                 be32(crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), length + 4)));
    at += 12 + length;
  }
  return file;
}

TEST(FastPath, EveryDoubtGoesToLibpngWithItsMessage) {
  const uint32_t w = 13, h = 7;
  const std::vector<uint16_t> samples = samplesFor(w, h, 5);
  const std::string rows = filtered(w, h, samples, {0, 1, 2, 3, 4});
  const std::string data = deflated(rows);
  const std::string plain = png(header(w, h), {data});
  const size_t ihdrEnd = 8 + 25, iendAt = plain.size() - 12;
  const auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  std::string window = data;  // CINFO 8, a 64 KiB window, with a right header check
  window[0] = static_cast<char>(0x88);
  window[1] = static_cast<char>(31 - (0x8800 % 31));
  std::string dictionary = data;  // the preset-dictionary flag
  dictionary[1] = static_cast<char>((dictionary[1] | 0x20) & 0xe0);
  dictionary[1] = static_cast<char>(dictionary[1] + 31 - ((0x7800 | (dictionary[1] & 0xff)) % 31));
  // Rows of 603 bytes, all alike: a 32 KiB stream whose header then claims a 512-byte window.
  std::string farBack;
  {
    std::vector<uint16_t> same = samplesFor(301, 1, 9);
    for (int k = 0; k < 3; ++k) same.insert(same.end(), same.begin(), same.begin() + 301);
    farBack = deflated(filtered(301, 4, same, {0}), 9);
    farBack[0] = 0x18;  // CINFO 1, deflate
    farBack[1] =
        static_cast<char>((farBack[1] & 0xe0) + 31 - ((0x1800 | (farBack[1] & 0xe0)) % 31));
  }
  std::string badFilter = rows;
  badFilter[(2 * w + 1) * 3] = 5;
  // The data in three IDATs, one of them with its CRC wrong: each is checked, not only the first.
  const std::string split = png(header(w, h), cut(data, data.size() / 3 + 1));
  const auto crcEnd = [](const std::string& file, int chunk) {  // the last byte of a chunk's CRC
    size_t at = 8;
    for (;; --chunk) {
      const size_t length = (size_t{static_cast<unsigned char>(file[at])} << 24) |
                            (size_t{static_cast<unsigned char>(file[at + 1])} << 16) |
                            (size_t{static_cast<unsigned char>(file[at + 2])} << 8) |
                            static_cast<unsigned char>(file[at + 3]);
      if (chunk == 0) return at + 11 + length;
      at += 12 + length;
    }
  };
  // Rows all there beyond libpng's limits on width and height, so that no other check (the
  // loader's plausible-size bound first) refuses them in its place.
  const auto wholeRows = [](uint32_t width, uint32_t height) {
    return png(header(width, height),
               {deflated(filtered(width, height, samplesFor(width, height, 3), {0}), 1)});
  };
  // A stream of one row less than the header's, its Adler-32 that of its rows followed by a row of
  // zeros: what a decoder sees that checks its whole buffer, zeroed, and never asks whether the
  // stream filled it. Over 32 MiB, so that a fresh buffer's pages are the system's zeros; in IDATs
  // of 1 MiB, within libpng's limit for one.
  std::string shortOfZeros;
  {
    const uint32_t wide = 16384, tall = 1100;
    const std::string rows =
        filtered(wide, tall - 1, samplesFor(wide, tall - 1, 4), {0, 1, 2, 3, 4});
    shortOfZeros = deflated(rows, 1);
    const std::string zeros(2 * size_t{wide} + 1, '\0');
    uLong adler = adler32(0, nullptr, 0);
    adler =
        adler32(adler, reinterpret_cast<const Bytef*>(rows.data()), static_cast<uInt>(rows.size()));
    adler = adler32(adler, reinterpret_cast<const Bytef*>(zeros.data()),
                    static_cast<uInt>(zeros.size()));
    shortOfZeros.replace(shortOfZeros.size() - 4, 4, be32(static_cast<uint32_t>(adler)));
    shortOfZeros = png(header(wide, tall), cut(shortOfZeros, 1 << 20));
  }

  struct Variant {
    const char* name;
    std::string bytes;
    bool fast;            // taken by the fast path
    const char* message;  // the loader's message; empty: decoded, to libpng's samples
  };
  const Variant variants[] = {
      {"plain", plain, true, ""},
      {"data in three IDATs", png(header(w, h), cut(data, data.size() / 3 + 1)), true, ""},
      {"one-byte IDATs", png(header(w, h), cut(data, 1)), true, ""},
      {"stored blocks", png(header(w, h), {deflated(rows, 0)}), true, ""},
      {"fixed codes", png(header(w, h), {deflated(rows, 6, 15, Z_FIXED)}), true, ""},
      {"a 512-byte window", png(header(w, h), {deflated(rows, 9, 9)}), false, ""},
      {"a 512-byte window that matches further back", png(header(301, 4), {farBack}), false,
       "IDAT: invalid distance too far back"},
      {"an empty IDAT first", png(header(w, h), {"", data}), false, ""},
      {"an empty IDAT last", png(header(w, h), {data, ""}), false, ""},
      {"IHDR's CRC wrong", flip(plain, ihdrEnd - 1), false, "IHDR: CRC error"},
      {"IDAT's CRC wrong", flip(plain, iendAt - 1), false, "IDAT: CRC error"},
      {"the second of three IDATs' CRC wrong", flip(split, crcEnd(split, 2)), false,
       "IDAT: CRC error"},
      {"the last of three IDATs' CRC wrong", flip(split, crcEnd(split, 3)), false,
       "IDAT: CRC error"},
      {"IEND's CRC wrong", flip(plain, plain.size() - 1), false, "IEND: CRC error"},
      {"a byte after IEND", plain + 'x', false, ""},
      {"tEXt before the data",
       plain.substr(0, ihdrEnd) + pngChunk("tEXt", std::string("k\0v", 3)) + plain.substr(ihdrEnd),
       false, ""},
      {"tEXt after the data",
       plain.substr(0, iendAt) + pngChunk("tEXt", std::string("k\0v", 3)) + plain.substr(iendAt),
       false, ""},
      {"tEXt between IDATs",
       kSignature + pngChunk("IHDR", header(w, h)) + pngChunk("IDAT", data.substr(0, 9)) +
           pngChunk("tEXt", std::string("k\0v", 3)) + pngChunk("IDAT", data.substr(9)) +
           pngChunk("IEND", ""),
       false, "Not enough image data"},
      {"IEND not empty", plain.substr(0, iendAt) + pngChunk("IEND", "x"), false, ""},
      {"no IDAT", kSignature + pngChunk("IHDR", header(w, h)) + pngChunk("IEND", ""), false,
       "IEND: out of place"},
      {"cut after the signature", plain.substr(0, 8), false, "istream::read() failed"},
      {"cut after IHDR", plain.substr(0, ihdrEnd), false, "istream::read() failed"},
      {"cut after IDAT", plain.substr(0, iendAt), false, "istream::read() failed"},
      {"cut after the first of two IDATs",
       kSignature + pngChunk("IHDR", header(w, h)) + pngChunk("IDAT", data.substr(0, 9)), false,
       "istream::read() failed"},
      {"cut after the second of two IDATs",
       kSignature + pngChunk("IHDR", header(w, h)) + pngChunk("IDAT", data.substr(0, 9)) +
           pngChunk("IDAT", data.substr(9)),
       false, "istream::read() failed"},
      {"cut inside IDAT", plain.substr(0, iendAt - 6), false,
       "IDAT: chunk runs past the end of the file"},
      {"cut inside IEND", plain.substr(0, plain.size() - 2), false,
       "IEND: chunk runs past the end of the file"},
      {"no zlib checksum", png(header(w, h), {data.substr(0, data.size() - 4)}), false,
       "Not enough image data"},
      {"a wrong zlib header check", png(header(w, h), {flip(data, 1)}), false,
       "IDAT: incorrect header check"},
      {"a wrong zlib checksum", png(header(w, h), {flip(data, data.size() - 1)}), false,
       "IDAT: incorrect data check"},
      {"bytes after the zlib stream", png(header(w, h), {data + "xy"}), false, ""},
      // What follows the stream ends in the right checksum too: only its place can tell.
      {"the zlib checksum twice", png(header(w, h), {data + data.substr(data.size() - 4)}), false,
       ""},
      {"height one more", png(header(w, h + 1), {data}), false, "Not enough image data"},
      {"a row short, its Adler-32 that of a row of zeros after", shortOfZeros, false,
       "IDAT: incorrect data check"},
      {"height one less", png(header(w, h - 1), {data}), false, ""},
      {"a filter byte of 5", png(header(w, h), {deflated(badFilter)}), false,
       "bad adaptive filter value"},
      {"window bits above 7", png(header(w, h), {window}), false,
       "IDAT: invalid window size (libpng)"},
      {"a preset dictionary", png(header(w, h), {dictionary}), false,
       "IDAT: missing LZ dictionary"},
      {"width 0", png(header(0, h), {data}), false, "Invalid IHDR data"},
      {"width above libpng's limit", png(header(1000001, 1), {data}), false, "Invalid IHDR data"},
      {"width above libpng's limit, every row there", wholeRows(1000001, 1), false,
       "Invalid IHDR data"},
      {"height above libpng's limit, every row there", wholeRows(1, 1000001), false,
       "Invalid IHDR data"},
      {"8-bit gray", png(header(2 * w, h, 8), {data}), false, ""},
      {"interlaced", png(header(1, 1, 16, 0, 1), {deflated(std::string("\0\x12\x34", 3))}), false,
       ""},
      {"16-bit gray and alpha",
       png(header(1, 1, 16, 4), {deflated(std::string("\0\x12\x34\xff\xff", 5))}), false, ""},
      {"compression method 1",
       recrc(kSignature + pngChunk("IHDR", header(w, h)).replace(4 + 4 + 10, 1, "\1") +
             pngChunk("IDAT", data) + pngChunk("IEND", "")),
       false, "Invalid IHDR data"},
  };
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    EXPECT_EQ(takenExactly(variant.bytes), variant.fast);
    std::vector<float> depths;
    const std::string message = load(variant.bytes, depths);
    EXPECT_EQ(message, variant.message);
    const fixtures::LibpngDecode reference = fixtures::libpngDecode(variant.bytes);
    if (reference.decoded) {
      ASSERT_EQ(depths.size(), reference.samples.size());
      for (size_t k = 0; k < depths.size(); ++k) {
        const float expected = fixtures::sampleDepth(reference.samples[k]);
        ASSERT_EQ(std::memcmp(&depths[k], &expected, sizeof expected), 0) << k;
      }
    } else if (message.find("chunk runs past the end") == std::string::npos) {
      EXPECT_EQ(message, reference.error);  // libpng's own word, unless a guard in front spoke
    }
  }
}

// Public PNG files of every form, as real writers make them: where the fast path decodes one,
// libpng gives the same samples without a word, and the loader's outcome is libpng's either way.
TEST(FastPath, PublicImages) {
  const char* named = std::getenv("GRENDLOCK_PUBLIC_PNGS");
  const std::string root =
      named != nullptr ? named : std::string(GRENDLOCK_SOURCE_DIR) + "/../shared/pngs";
  if (!fixtures::exists(root))
    GTEST_SKIP() << "the public images are not there: " << root << " is missing";
  int taken = 0, files = 0;
  for (const char* folder : {"suite", "varied", "malformed"})
    for (const std::string& name : fixtures::listDir(root + "/" + folder)) {
      if (name.size() < 4 || name.substr(name.size() - 4) != ".png") continue;
      const std::string path = root + "/" + folder + "/" + name;
      SCOPED_TRACE(path);
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      if (bytes.size() > (size_t{16} << 20)) continue;  // libpng would allocate what they claim
      ++files;
      EXPECT_FALSE(takenExactly(bytes));  // none is that plain: each has an ancillary chunk
      // Their image data as it stands, with only the critical chunks kept: what a plain writer
      // would have made of it.
      std::string plain = bytes.substr(0, 8);
      for (size_t at = 8; at + 12 <= bytes.size();) {
        const size_t length = (size_t{static_cast<unsigned char>(bytes[at])} << 24) |
                              (size_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
                              (size_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
                              static_cast<unsigned char>(bytes[at + 3]);
        if (length > bytes.size() - at - 12) break;
        const std::string type = bytes.substr(at + 4, 4);
        if (type == "IHDR" || type == "IDAT" || type == "IEND")
          plain += bytes.substr(at, 12 + length);
        at += 12 + length;
      }
      if (takenExactly(plain)) ++taken;
    }
  EXPECT_GT(files, 0);
  EXPECT_GE(taken, 8) << "the 16-bit gray files without their ancillary chunks";
}

}  // namespace
