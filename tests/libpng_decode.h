// libpng's decode of PNG bytes through png++, as the loader reads them, with every warning
// caught: the reference the fast decoding path is held to by its tests and its fuzz target.
#pragma once

#include <cstdint>
#include <istream>
#include <png++/png.hpp>
#include <streambuf>
#include <string>
#include <vector>

namespace fixtures {

struct LibpngDecode {
  bool decoded = false;
  std::string error;                  // libpng's message when not decoded
  std::vector<std::string> warnings;  // every warning, benign errors included
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> samples;  // 16-bit gray, row-major, as the loader converts them
};

namespace detail {

class Bytes : public std::streambuf {
 public:
  explicit Bytes(const std::string& bytes) {
    char* begin = const_cast<char*>(bytes.data());  // only read
    setg(begin, begin, begin + bytes.size());
  }
};

// png++'s reader with a warning handler: png++ leaves libpng's default one, which only prints.
class WatchedReader : public png::reader<std::istream> {
 public:
  WatchedReader(std::istream& stream, std::vector<std::string>& warnings)
      : png::reader<std::istream>(stream), warnings_(warnings) {
    png_set_error_fn(get_png_struct(), static_cast<png::io_base*>(this), raise_error, warn);
  }

 private:
  static void warn(png_struct* png, const char* message) {
    auto* io = static_cast<png::io_base*>(png_get_error_ptr(png));
    static_cast<WatchedReader*>(io)->warnings_.push_back(message);
  }
  std::vector<std::string>& warnings_;
};

}  // namespace detail

// Reads as the loader's libpng path does: 16-bit gray through png++'s conversion, any interlace.
inline LibpngDecode libpngDecode(const std::string& bytes) {
  LibpngDecode out;
  detail::Bytes buffer(bytes);
  std::istream stream(&buffer);
  try {
    detail::WatchedReader reader(stream, out.warnings);
    reader.read_info();
    const bool bigEndian = reader.get_bit_depth() == 16;
    png::convert_color_space<png::gray_pixel_16>()(reader);
    const size_t passes =
        reader.get_interlace_type() != png::interlace_none ? reader.set_interlace_handling() : 1;
    reader.update_info();
    out.width = reader.get_width();
    out.height = reader.get_height();
    const size_t rowBytes = 2 * size_t{out.width};
    std::vector<png::byte> rows(rowBytes * out.height);
    for (size_t pass = 0; pass < passes; ++pass)
      for (uint32_t v = 0; v < out.height; ++v) reader.read_row(rows.data() + v * rowBytes);
    reader.read_end_info();
    out.samples.resize(size_t{out.width} * out.height);
    for (size_t k = 0; k < out.samples.size(); ++k)
      out.samples[k] = bigEndian ? static_cast<uint16_t>((rows[2 * k] << 8) | rows[2 * k + 1])
                                 : static_cast<uint16_t>(rows[2 * k] | (rows[2 * k + 1] << 8));
    out.decoded = true;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// The loader's depth of a 16-bit sample.
inline float sampleDepth(uint16_t sample) {
  return sample == 0 ? -1.0f : static_cast<float>(sample) * 0.00390625f;
}

}  // namespace fixtures
