// The least codec and file work any correct run must do, straight on libpng, for the benchmark
// to measure how far the tool is from it.
//
// Usage: codec_floor gt_dir prediction_dir
// Decodes every PNG of both directories to 16-bit gray in memory, reads each prediction's
// header once more, encodes three 8-bit RGB pictures for each of the first 20 pairs with
// libpng's default compression and filters, and copies those 20 ground-truth files.
#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

int selectPng(const struct dirent* entry) {
  const char* dot = std::strrchr(entry->d_name, '.');
  return dot != nullptr && std::strcmp(dot, ".png") == 0;
}

std::vector<std::string> list(const std::string& dir) {
  struct dirent** entries = nullptr;
  const int n = scandir(dir.c_str(), &entries, selectPng, alphasort);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back(entries[i]->d_name);
    std::free(entries[i]);
  }
  std::free(entries);
  return names;
}

struct Gray16 {
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> samples;
};

// Any PNG to one native 16-bit gray sample per pixel, the conversions a loader has to do.
bool decode(const std::string& path, Gray16& out) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file.get());
  png_read_info(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int type = png_get_color_type(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (type & PNG_COLOR_MASK_ALPHA || png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_strip_alpha(png);
  if (type & (PNG_COLOR_MASK_COLOR | PNG_COLOR_MASK_PALETTE)) png_set_rgb_to_gray(png, 1, -1, -1);
  if (depth == 16) png_set_swap(png);
  png_read_update_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  const bool widen = png_get_bit_depth(png, info) != 16;
  out.samples.resize(size_t(out.width) * out.height);
  std::vector<uint8_t> row(png_get_rowbytes(png, info));
  for (uint32_t v = 0; v < out.height; ++v) {
    png_read_row(png, row.data(), nullptr);
    uint16_t* dst = &out.samples[size_t(v) * out.width];
    if (widen)
      for (uint32_t u = 0; u < out.width; ++u) dst[u] = uint16_t(row[u] << 8);
    else
      std::memcpy(dst, row.data(), size_t(out.width) * 2);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool readHeader(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  if (!setjmp(png_jmpbuf(png))) {
    png_init_io(png, file.get());
    png_read_info(png, info);
    ok = png_get_bit_depth(png, info) == 16;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

bool encodeRgb(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t v = 0; v < h; ++v) png_write_row(png, &rgb[size_t(v) * w * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fflush(file.get()) == 0;
}

// Pictures like the real products (a colour ramp over depth, 3 x 3 blocks of error classes)
// compress alike, so the deflate work measured here is the tool's own.
uint16_t largest(const Gray16& d) {
  uint16_t m = 256;
  for (uint16_t s : d.samples) m = std::max(m, s);
  return m;
}

std::vector<uint8_t> ramp(const Gray16& d, uint16_t scale) {
  static const float edge[8] = {0, 0.114f, 0.299f, 0.413f, 0.587f, 0.701f, 0.886f, 1.0f};
  static const uint8_t key[8][3] = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1},
                                    {0, 1, 0}, {0, 1, 1}, {1, 1, 0}, {1, 1, 1}};
  std::vector<uint8_t> rgb(d.samples.size() * 3);
  for (size_t k = 0; k < d.samples.size(); ++k) {
    const float x = std::min(float(d.samples[k]) / float(scale), 1.0f);
    int s = 0;
    while (s < 6 && x >= edge[s + 1]) ++s;
    const float w = 1.0f - (x - edge[s]) / (edge[s + 1] - edge[s]);
    for (int c = 0; c < 3; ++c)
      rgb[3 * k + c] = uint8_t((key[s + 1][c] * (1.0f - w) + key[s][c] * w) * 255.0f);
  }
  return rgb;
}

std::vector<uint8_t> blocks(const Gray16& gt, const Gray16& prediction) {
  static const uint8_t colour[10][3] = {
      {49, 54, 149},   {69, 117, 180}, {116, 173, 209}, {171, 217, 233}, {224, 243, 248},
      {254, 224, 144}, {253, 174, 97}, {244, 109, 67},  {215, 48, 39},   {165, 0, 38}};
  const size_t w = gt.width, h = gt.height;
  std::vector<uint8_t> rgb(w * h * 3, 0);
  for (size_t v = 1; v + 1 < h; ++v)
    for (size_t u = 1; u + 1 < w; ++u) {
      const int g = gt.samples[v * w + u];
      if (g == 0) continue;
      const float e =
          std::abs(g - int(prediction.samples[v * w + u])) / std::max(768.0f, g / 20.0f);
      int c = 0;
      while (c < 9 && e >= (1 << c) / 16.0f) ++c;
      for (size_t y = v - 1; y <= v + 1; ++y)
        for (size_t x = u - 1; x <= u + 1; ++x) std::memcpy(&rgb[(y * w + x) * 3], colour[c], 3);
    }
  return rgb;
}

void copyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  char buffer[1 << 16];
  ssize_t n;
  while (in >= 0 && out >= 0 && (n = ::read(in, buffer, sizeof buffer)) > 0)
    if (::write(out, buffer, size_t(n)) != n) break;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: codec_floor gt_dir prediction_dir\n");
    return 1;
  }
  const std::string gtDir = std::string(argv[1]) + "/", predDir = std::string(argv[2]) + "/";
  const std::vector<std::string> gtNames = list(gtDir), predNames = list(predDir);
  if (gtNames.size() != predNames.size()) return 2;
  for (const char* sub : {"errors_img", "depth_orig", "depth_ipol", "image_0"})
    ::mkdir((predDir + sub).c_str(), 0777);
  Gray16 gt, prediction;
  for (size_t i = 0; i < gtNames.size(); ++i) {
    const std::string prefix = gtNames[i].substr(0, gtNames[i].rfind('.'));
    if (!decode(gtDir + gtNames[i], gt) || !readHeader(predDir + predNames[i]) ||
        !decode(predDir + predNames[i], prediction))
      return 2;
    if (i >= 20) continue;
    const uint16_t scale = largest(gt);
    if (!encodeRgb(predDir + "errors_img/" + prefix + ".png", gt.width, gt.height,
                   blocks(gt, prediction)) ||
        !encodeRgb(predDir + "depth_orig/" + prefix + ".png", gt.width, gt.height,
                   ramp(prediction, scale)) ||
        !encodeRgb(predDir + "depth_ipol/" + prefix + ".png", gt.width, gt.height,
                   ramp(prediction, scale)))
      return 2;
    copyFile(gtDir + gtNames[i], predDir + "image_0/" + prefix + ".png");
  }
  return 0;
}
