// Writes synthetic street-scene depth pairs (sparse ground truth, dense prediction) so examples and
// benchmarks need no downloads.
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Own generator: std:: distributions differ between standard libraries, and the files must not.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uni() { return double(next() >> 11) * 0x1p-53; }  // [0, 1)
  double range(double a, double b) { return a + (b - a) * uni(); }
  int below(int n) { return int(uni() * n); }
  double noise() { return (uni() + uni() - 1.0) * 2.449489742783178; }  // triangular, unit variance
};

const double kFar = 80.0;  // sky and anything beyond sensor range

// Arithmetic is + - * / only (IEEE-exact, no libm), so the samples do not vary between machines.
struct Box {
  double x0, x1, z, h, slope;
};

std::vector<double> true_depth(Rng& r, int w, int h) {
  const double f = 0.59 * w, cx = 0.5 * w, cam = 1.65;
  const double hz = h * r.range(0.36, 0.42), roll = r.range(-0.02, 0.02);
  std::vector<double> d(size_t(w) * h, kFar);

  // Facades along both kerbs, split into buildings of varying height; the nearest surface wins.
  std::vector<double> colz(w, kFar), coltop(w, h);
  for (int side = 0; side < 2; ++side) {
    if (r.uni() < 0.25) continue;
    const double dist = r.range(4.0, 9.0), zend = r.range(20.0, 90.0), block = r.range(8.0, 20.0);
    double height[12];
    for (double& v : height)
      v = r.uni() < 0.15 ? 0.0 : r.range(4.0, 20.0);  // 0: gap between buildings
    for (int u = 0; u < w; ++u) {
      const double lat = side == 0 ? cx - u : u - cx;
      if (lat <= 0) continue;
      const double z = f * dist / lat;
      const int b = int(z / block);
      if (z >= zend || b >= 12 || height[b] == 0.0) continue;
      colz[u] = z;
      coltop[u] = hz - f * (height[b] - cam) / z;
    }
  }
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      double z = kFar;
      const double g = v - hz - roll * (u - cx);
      if (g > 0 && f * cam / g < z) z = f * cam / g;
      if (v >= coltop[u] && colz[u] < z) z = colz[u];
      d[size_t(v) * w + u] = z;
    }

  // Cars and the occasional wall closing the street, as slightly slanted boxes.
  std::vector<Box> boxes;
  for (int n = 2 + r.below(5); n > 0; --n) {
    const double x = r.range(-5.0, 5.0), bw = r.range(1.6, 2.1);
    boxes.push_back(
        {x - bw / 2, x + bw / 2, r.range(5.0, 40.0), r.range(1.3, 1.9), r.range(-0.3, 0.3)});
  }
  if (r.uni() < 0.5) boxes.push_back({-500, 500, r.range(35.0, 75.0), r.range(6.0, 25.0), 0.0});
  for (const Box& b : boxes) {
    const int u0 = std::max(int(cx + f * b.x0 / b.z), 0),
              u1 = std::min(int(cx + f * b.x1 / b.z), w - 1);
    const int v0 = std::max(int(hz + f * (cam - b.h) / b.z), 0),
              v1 = std::min(int(hz + f * cam / b.z), h - 1);
    for (int v = v0; v <= v1; ++v)
      for (int u = u0; u <= u1; ++u) {
        const double z = b.z + b.slope * (u - cx) * b.z / f - b.slope * (b.x0 + b.x1) / 2;
        double& p = d[size_t(v) * w + u];
        if (z < p) p = z;
      }
  }
  return d;
}

uint16_t to_sample(double depth) {
  const double s = depth * 256.0 + 0.5;
  return s < 1.0 ? 1 : s >= 65535.0 ? 65535 : uint16_t(s);
}

// Projected laser scan: curved lines in the lower two thirds, each point kept at random,
// at a rate chosen from the actual line coverage so the valid share stays near the target at any
// size.
std::vector<uint16_t> ground_truth(Rng& r, const std::vector<double>& d, int w, int h) {
  const int top = (h + 2) / 3, lines = std::max(h / 6, 64);
  std::vector<uint8_t> hit(d.size(), 0);
  size_t covered = 0;
  for (int i = 0; i < lines; ++i) {
    const double base = top + (i + 0.5) * (h - top) / lines;
    const double bend = (1.0 + 3.0 * i / lines) * h / 352.0 * r.range(0.8, 1.2);
    for (int u = 0; u < w; ++u) {
      const double t = (u - 0.5 * w) / (0.5 * w);
      const int v = int(base - bend * t * t + 0.5);
      const size_t k = size_t(v) * w + u;
      if (v < top || v >= h || hit[k] || d[k] >= kFar) continue;
      hit[k] = 1;
      ++covered;
    }
  }
  const double keep = r.range(0.08, 0.14) * double(d.size()) / double(covered ? covered : 1);
  std::vector<uint16_t> out(d.size(), 0);
  for (size_t k = 0; k < d.size(); ++k)
    if (hit[k] && r.uni() < keep) {
      const double gain =
          1.0 + 0.003 * r.noise();  // one draw per statement: argument order is unspecified
      out[k] = to_sample(d[k] * gain + 0.02 * r.noise());
    }
  return out;
}

// A network's output: global scale/bias error, row drift, smooth local error, smeared depth edges,
// holes.
std::vector<uint16_t> prediction(Rng& r, const std::vector<double>& d, int w, int h) {
  const double scale = r.range(0.97, 1.03), tilt = r.range(-0.02, 0.02), bias = r.range(-0.3, 0.3);
  const double rel = r.range(0.01, 0.04);
  // Network errors are spatially smooth: a coarse random grid, bilinearly interpolated, plus a
  // little pixel noise.
  const int cell = std::max(w / 16, 8), gw = w / cell + 2, gh = h / cell + 2;
  std::vector<double> grid(size_t(gw) * gh);
  for (double& g : grid) g = rel * (2.0 * r.uni() - 1.0);
  std::vector<uint16_t> out(d.size());
  for (int v = 0; v < h; ++v) {
    const double s = scale + tilt * (double(v) / h - 0.5);
    const int gy = v / cell;
    const double fy = double(v % cell) / cell;
    for (int u = 0; u < w; ++u) {
      const int gx = u / cell;
      const double fx = double(u % cell) / cell;
      const double* g0 = &grid[size_t(gy) * gw + gx];
      const double* g1 = g0 + gw;
      const double smooth =
          (g0[0] * (1 - fx) + g0[1] * fx) * (1 - fy) + (g1[0] * (1 - fx) + g1[1] * fx) * fy;
      const size_t k = size_t(v) * w + u;
      double z = d[k], lo = z, hi = z;
      const int du[4] = {-2, 2, 0, 0}, dv[4] = {0, 0, -2, 2};
      for (int j = 0; j < 4; ++j) {
        const int uu = u + du[j], vv = v + dv[j];
        if (uu < 0 || uu >= w || vv < 0 || vv >= h) continue;
        lo = std::min(lo, d[size_t(vv) * w + uu]);
        hi = std::max(hi, d[size_t(vv) * w + uu]);
      }
      if (hi - lo > 0.1 * lo && r.uni() < 0.5) z = lo + (hi - lo) * r.uni();  // flying pixels
      z = z * (s + smooth) + bias + d[k] * 0.001 * r.noise();
      out[k] = to_sample(z < 0.5 ? 0.5 : z);
    }
  }
  const double unit = w / 1216.0;
  const int blobs = 20 + r.below(40);
  for (int b = 0; b < blobs; ++b) {
    const double rad = (1.5 + 4.0 * r.uni()) * unit;
    const double rx = rad * r.range(0.6, 1.4) + 0.5;
    const double ry = rad * r.range(0.6, 1.4) + 0.5;
    double bx = rx + 1 + r.uni() * (w - 2 * rx - 2);  // clear of the border...
    double by = ry + 1 + r.uni() * (h - 2 * ry - 2);
    if (b == 0 && r.uni() < 0.3) {  // ...except sometimes
      if (r.uni() < 0.5)
        bx = r.uni() < 0.5 ? 0 : w;
      else
        by = r.uni() < 0.5 ? 0 : h;
    }
    for (int v = int(by - ry); v <= int(by + ry); ++v)
      for (int u = int(bx - rx); u <= int(bx + rx); ++u) {
        const double ex = (u - bx) / rx, ey = (v - by) / ry;
        if (u >= 0 && u < w && v >= 0 && v < h && ex * ex + ey * ey <= 1.0)
          out[size_t(v) * w + u] = 0;
      }
  }
  if (r.uni() < 0.35)
    // in the top third, where no ground truth lies: a row of holes between rows with depths stays
    for (int n = 1 + r.below(3); n > 0; --n)
      std::memset(&out[size_t(r.below(std::max(h / 3, 1))) * w], 0, size_t(w) * 2);
  return out;
}

bool write_png(const std::string& path, const std::vector<uint16_t>& img, int w, int h) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) {
    std::fprintf(stderr, "make_examples: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_byte> row(size_t(w) * 2);
  bool ok = true;
  if (!png || !info)
    ok = false;
  else if (setjmp(png_jmpbuf(png)))
    ok = false;  // libpng has already printed the reason
  else {
    png_init_io(png, fp);
    png_set_IHDR(png, info, w, h, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int v = 0; v < h; ++v) {
      for (int u = 0; u < w; ++u) {  // PNG is big-endian whatever the host is
        const uint16_t s = img[size_t(v) * w + u];
        row[2 * u] = png_byte(s >> 8);
        row[2 * u + 1] = png_byte(s & 0xFF);
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  if (ok && std::ferror(fp)) ok = false;
  if (std::fclose(fp) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "make_examples: failed to write %s\n", path.c_str());
    std::remove(path.c_str());
  }
  return ok;
}

bool write_pair(const char* gt_dir, const char* pred_dir, unsigned long long i, int w, int h,
                uint64_t seed) {
  Rng r{seed * 0xD1B54A32D192ED03ull + i};
  r.next();
  const std::vector<double> d = true_depth(r, w, h);
  const std::vector<uint16_t> gt = ground_truth(r, d, w, h);
  const std::vector<uint16_t> pred = prediction(r, d, w, h);
  char name[32];
  std::snprintf(name, sizeof name, "/%06llu.png", i);
  return write_png(gt_dir + std::string(name), gt, w, h) &&
         write_png(pred_dir + std::string(name), pred, w, h);
}

bool parse(const char* s, unsigned long long lo, unsigned long long hi, unsigned long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(s, &end, 10);
  return *s >= '0' && *s <= '9' && *end == '\0' && errno == 0 && out >= lo && out <= hi;
}

bool make_dir(const char* path) {
  if (mkdir(path, 0777) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "make_examples: mkdir %s: %s\n", path, std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long count = 0, w = 1216, h = 352, seed = 1;
  if ((argc != 4 && argc != 7) || !parse(argv[3], 0, 1000000, count) ||
      (argc == 7 && (!parse(argv[4], 8, 4096, w) || !parse(argv[5], 8, 4096, h) ||
                     !parse(argv[6], 0, ~0ull, seed)))) {
    std::fprintf(
        stderr,
        "usage: make_examples <gt_dir> <pred_dir> <count> [width height seed]\n"
        "  width, height: 8..4096 (default 1216 352); seed: unsigned integer (default 1)\n");
    return 2;
  }
  if (!make_dir(argv[1]) || !make_dir(argv[2])) return 1;

  // Deflate dominates the run time, so pairs are spread over threads; each pair has its own
  // random stream, so neither the thread count nor the pair count changes any file.
  std::atomic<unsigned long long> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (unsigned long long i; !failed && (i = next++) < count;)
      if (!write_pair(argv[1], argv[2], i, int(w), int(h), seed)) failed = true;
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < std::thread::hardware_concurrency() && t < 16 && t < count; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads is fine
    }
  }
  work();
  for (std::thread& t : pool) t.join();
  return failed ? 1 : 0;
}
