// Writes a depth map in metres as a grendlock prediction PNG (16-bit gray, depth x 256, 0 = none).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <png++/png.hpp>
#include <stdexcept>
#include <string>
#include <vector>

// `depth` is row-major, `width` x `height` metres; NaN, infinity and values <= 0 mean "no depth".
void writePrediction(const std::string& path, const std::vector<float>& depth, int width,
                     int height) {
  png::image<png::gray_pixel_16> image(width, height);
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      const double d = depth[static_cast<size_t>(v) * width + u];
      uint16_t sample = 0;  // no depth
      // Rounded, not truncated; kept within 1..65535 so that a tiny depth stays a depth and a far
      // one (beyond 255.996 m) does not wrap around.
      if (std::isfinite(d) && d > 0)
        sample = static_cast<uint16_t>(std::clamp(std::round(d * 256.0), 1.0, 65535.0));
      image[v][u] = sample;
    }
  }
  // png++'s write(path) never checks the close, so a full disk would leave a cut file unnoticed.
  std::ofstream out(path, std::ios::binary);
  image.write_stream(out);
  out.close();
  if (!out) throw std::runtime_error("could not write " + path);
}

int main(int argc, char** argv) {
  // A 64 x 48 map of one depth (default 10 m) with a hole in the middle.
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: write_prediction OUT.png [DEPTH_IN_METRES]\n";
    return 1;
  }
  const int width = 64, height = 48;
  std::vector<float> depth(static_cast<size_t>(width) * height,
                           argc == 3 ? std::strtof(argv[2], nullptr) : 10.0f);
  for (int v = 20; v < 28; ++v)
    for (int u = 28; u < 36; ++u)
      depth[static_cast<size_t>(v) * width + u] = std::numeric_limits<float>::quiet_NaN();
  try {
    writePrediction(argv[1], depth, width, height);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
