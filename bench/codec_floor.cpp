// The least codec and file work any correct run must do, straight on libpng, for the benchmark
// to measure how far the tool is from it.
//
// Usage: codec_floor gt_dir prediction_dir pictures_dir
// Decodes every PNG of both directories row by row into one reused buffer, reads each
// prediction's header once more, encodes three 8-bit RGB pictures for each of the first 20 pairs
// with libpng's default compression and filters, and copies those 20 ground-truth files. The
// pictures are the very pixels of the tool's products (the same pixels cost the same deflate
// work), read as raw RGB from pictures_dir/{errors_img,depth_orig,depth_ipol}/<prefix>.rgb,
// which a run of
//        codec_floor --raw products_dir pictures_dir
// makes once from the product directories of a grendlock run.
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

// Any PNG decoded row by row, converted to one gray sample per pixel where it is not 16-bit
// gray already; a 16-bit gray file gets no transform at all, its samples stay as libpng gives
// them (big-endian). Nothing is kept: keeping samples is the tool's own work.
bool decode(const std::string& path, std::vector<uint8_t>& row, uint32_t& width, uint32_t& height) {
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
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  if (passes > 1) {  // the passes add to the rows of the earlier ones: the image is needed whole
    std::vector<uint8_t> image(png_get_rowbytes(png, info) * height);
    std::vector<png_bytep> rows(height);
    for (uint32_t v = 0; v < height; ++v) rows[v] = &image[v * png_get_rowbytes(png, info)];
    png_read_image(png, rows.data());
  } else {
    row.resize(png_get_rowbytes(png, info));
    for (uint32_t v = 0; v < height; ++v) png_read_row(png, row.data(), nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// An 8-bit RGB PNG (a product of the tool) to its raw bytes.
bool decodeRgb(const std::string& path, std::vector<uint8_t>& rgb) {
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
  const bool ok = png_get_bit_depth(png, info) == 8 &&
                  png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB &&
                  png_get_interlace_type(png, info) == PNG_INTERLACE_NONE;
  if (ok) {
    const size_t rowBytes = png_get_rowbytes(png, info);
    rgb.resize(rowBytes * png_get_image_height(png, info));
    for (size_t v = 0; v < png_get_image_height(png, info); ++v)
      png_read_row(png, &rgb[v * rowBytes], nullptr);
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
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

bool readWhole(const std::string& path, std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st;
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
  if (ok) {
    bytes.resize(size_t(st.st_size));
    ok = ::read(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

bool writeWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  File file(std::fopen(path.c_str(), "wb"));
  return file && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
         std::fflush(file.get()) == 0;
}

const char* const kPictures[] = {"errors_img", "depth_orig", "depth_ipol"};

// --raw: the product PNGs of a grendlock run to the raw pictures the timed run encodes.
int makeRaw(const std::string& productsDir, const std::string& picturesDir) {
  ::mkdir(picturesDir.c_str(), 0777);
  std::vector<uint8_t> rgb;
  for (const char* sub : kPictures) {
    const std::string from = productsDir + "/" + sub + "/", to = picturesDir + "/" + sub + "/";
    ::mkdir(to.c_str(), 0777);
    for (const std::string& name : list(from))
      if (!decodeRgb(from + name, rgb) ||
          !writeWhole(to + name.substr(0, name.rfind('.')) + ".rgb", rgb))
        return 2;
  }
  return 0;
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
  if (argc == 4 && std::strcmp(argv[1], "--raw") == 0) return makeRaw(argv[2], argv[3]);
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: codec_floor gt_dir prediction_dir pictures_dir\n"
                 "       codec_floor --raw products_dir pictures_dir\n");
    return 1;
  }
  const std::string gtDir = std::string(argv[1]) + "/", predDir = std::string(argv[2]) + "/";
  const std::string picturesDir = std::string(argv[3]) + "/";
  const std::vector<std::string> gtNames = list(gtDir), predNames = list(predDir);
  if (gtNames.size() != predNames.size()) return 2;
  for (const char* sub : {"errors_img", "depth_orig", "depth_ipol", "image_0"})
    ::mkdir((predDir + sub).c_str(), 0777);
  std::vector<uint8_t> row, rgb;
  for (size_t i = 0; i < gtNames.size(); ++i) {
    const std::string prefix = gtNames[i].substr(0, gtNames[i].rfind('.'));
    uint32_t w = 0, h = 0, pw = 0, ph = 0;
    if (!decode(gtDir + gtNames[i], row, w, h) || !readHeader(predDir + predNames[i]) ||
        !decode(predDir + predNames[i], row, pw, ph))
      return 2;
    if (i >= 20) continue;
    for (const char* sub : kPictures) {
      const std::string name = std::string(sub) + "/" + prefix;
      if (!readWhole(picturesDir + name + ".rgb", rgb) || rgb.size() != size_t(w) * h * 3 ||
          !encodeRgb(predDir + name + ".png", w, h, rgb))
        return 2;
    }
    copyFile(gtDir + gtNames[i], predDir + "image_0/" + prefix + ".png");
  }
  return 0;
}
