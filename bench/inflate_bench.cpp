// The fast path's inflate step on real files, side by side: the project's inflater against zlib's
// inflate as the fast path used it before (raw inflate of the joined image data, the same
// checksum), on predictions, ground truths, and those ground truths thinned to 1 % valid.
// Usage: inflate_bench <ground-truth dir> <prediction dir> [files (default 200)] [rounds (7)]
// Prints each set's CPU milliseconds a file for both, and the median of the rounds' ratios.
#include <dirent.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inflate.h"

using namespace grendlock;

namespace {

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One file's joined image data and the size of its filtered rows.
struct Stream {
  std::string data;
  size_t rows = 0;
};

Stream streamOf(const std::string& file) {
  Stream s;
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  const uint32_t w = bigEndian32(p + 16), h = bigEndian32(p + 20);
  s.rows = size_t{h} * (1 + 2 * size_t{w});
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = bigEndian32(p + at);
    if (std::memcmp(p + at + 4, "IDAT", 4) == 0) s.data.append(file, at + 8, length);
    at += 12 + size_t{length};
  }
  return s;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> pngsIn(const std::string& dir, size_t most) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) names.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  if (names.size() > most) names.resize(most);
  return names;
}

// The fast path's inflate before the project's inflater: zlib's raw inflate of the deflate data
// in rounds, then the same checksum.
bool zlibExactly(const std::string& stream, unsigned char* out, size_t size) {
  const auto* data = reinterpret_cast<const unsigned char*>(stream.data());
  const size_t length = stream.size();
  if (length < 6) return false;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data + 2);
  z.avail_in = static_cast<uInt>(length - 2);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(size);
  int status = Z_OK;
  while (status == Z_OK) status = inflate(&z, Z_NO_FLUSH);
  const size_t rest = z.avail_in;
  const bool whole = status == Z_STREAM_END && z.avail_out == 0;
  inflateEnd(&z);
  return whole && rest == 4 && bigEndian32(data + length - 4) == libdeflate_adler32(1, out, size);
}

bool ownExactly(const std::string& stream, unsigned char* out, size_t size) {
  return inflateZlib(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), out,
                     size);
}

// The rows of a 16-bit gray file with only about one valid sample in `keep` of the valid ones
// kept, written again with libpng's defaults, as its image data.
Stream thinned(const Stream& s, uint32_t w, uint32_t h, unsigned keep) {
  std::vector<unsigned char> rows(s.rows);
  if (!zlibExactly(s.data, rows.data(), rows.size())) std::abort();
  // Unfiltered with the plain formulas: correctness, not speed, matters here.
  const size_t stride = 1 + 2 * size_t{w};
  std::vector<unsigned char> image(size_t{h} * 2 * w), zeros(2 * size_t{w}, 0);
  for (size_t v = 0; v < h; ++v) {
    const unsigned char* f = rows.data() + v * stride;
    unsigned char* x = image.data() + v * 2 * w;
    const unsigned char* b = v == 0 ? zeros.data() : x - 2 * w;
    for (size_t k = 0; k < 2 * size_t{w}; ++k) {
      const int a = k >= 2 ? x[k - 2] : 0, up = b[k], c = k >= 2 ? b[k - 2] : 0;
      int p = 0;
      if (f[0] == 1) p = a;
      if (f[0] == 2) p = up;
      if (f[0] == 3) p = (a + up) / 2;
      if (f[0] == 4) {
        const int q = a + up - c, pa = std::abs(q - a), pb = std::abs(q - up), pc = std::abs(q - c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
      }
      x[k] = static_cast<unsigned char>(f[1 + k] + p);
    }
  }
  uint32_t n = 0;
  for (size_t k = 0; k < image.size(); k += 2)
    if ((image[k] | image[k + 1]) != 0 && n++ % keep != 0) image[k] = image[k + 1] = 0;
  std::string file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, png_size_t size) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), size);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (size_t v = 0; v < h; ++v) png_write_row(png, image.data() + v * 2 * w);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return streamOf(file);
}

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

using Inflate = bool (*)(const std::string&, unsigned char*, size_t);

double timeSet(const std::vector<Stream>& set, Inflate inflate, std::vector<unsigned char>& out) {
  const double start = cpuSeconds();
  for (const Stream& s : set)
    if (!inflate(s.data, out.data(), s.rows)) std::abort();
  return cpuSeconds() - start;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <ground-truth dir> <prediction dir> [files] [rounds]\n",
                 argv[0]);
    return 2;
  }
  const size_t files = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 7;
  struct Set {
    const char* name;
    std::vector<Stream> streams;
  } sets[3] = {{"predictions", {}}, {"ground truths", {}}, {"ground truths, 1 % valid", {}}};
  for (const std::string& path : pngsIn(argv[2], files))
    sets[0].streams.push_back(streamOf(readFile(path)));
  for (const std::string& path : pngsIn(argv[1], files)) {
    const std::string file = readFile(path);
    const auto* p = reinterpret_cast<const unsigned char*>(file.data());
    sets[1].streams.push_back(streamOf(file));
    // About a tenth of the 8-14 % kept: 1 % valid.
    sets[2].streams.push_back(
        thinned(sets[1].streams.back(), bigEndian32(p + 16), bigEndian32(p + 20), 10));
  }
  size_t largest = 0;
  for (const Set& set : sets)
    for (const Stream& s : set.streams) largest = std::max(largest, s.rows);
  std::vector<unsigned char> out(largest), check(largest);
  // The very same bytes from both, before any timing.
  for (const Set& set : sets)
    for (const Stream& s : set.streams)
      if (!zlibExactly(s.data, check.data(), s.rows) || !ownExactly(s.data, out.data(), s.rows) ||
          std::memcmp(out.data(), check.data(), s.rows) != 0) {
        std::fprintf(stderr, "the inflaters disagree on a file of the %s\n", set.name);
        return 1;
      }
  std::printf("%-26s %6s %12s %12s %8s\n", "", "files", "zlib ms", "own ms", "own/zlib");
  for (const Set& set : sets) {
    std::vector<double> zlib, own, ratios;
    for (int r = 0; r < rounds; ++r) {
      double z, o;
      if (r % 2 == 0) {
        z = timeSet(set.streams, zlibExactly, out);
        o = timeSet(set.streams, ownExactly, out);
      } else {
        o = timeSet(set.streams, ownExactly, out);
        z = timeSet(set.streams, zlibExactly, out);
      }
      zlib.push_back(z);
      own.push_back(o);
      ratios.push_back(o / z);
    }
    size_t packed = 0;
    for (const Stream& s : set.streams) packed += s.data.size();
    const double n = static_cast<double>(set.streams.size());
    std::printf("%-26s %6zu %12.3f %12.3f %8.3f   (%.0f KiB compressed a file)\n", set.name,
                set.streams.size(), 1e3 * median(zlib) / n, 1e3 * median(own) / n, median(ratios),
                packed / n / 1024);
  }
  return 0;
}
