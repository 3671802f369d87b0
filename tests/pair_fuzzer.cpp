// Fuzz target: arbitrary bytes as the ground truth and the prediction of one pair, through the
// code a real run takes: loading, the probe, copying, hole filling, metrics and both renderings.
//
// Input: a 4-byte little-endian length n, then n bytes of ground-truth file, then the
// prediction file. Both are written to a scratch folder under TMPDIR and read back by path, as in
// a run; the folder goes when the fuzzer exits.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "depth_image.h"
#include "file_system.h"
#include "metrics.h"
#include "png_input.h"
#include "rendering.h"
#include "temp_dir.h"

using namespace grendlock;

namespace {

const std::string& scratch() {
  // Removed by exit(), which ends every run that does not crash.
  static const fixtures::TempDir dir;
  return dir.path();
}

// Mutations would nearly always break a chunk's CRC and stop the reader at once; fixing the
// CRCs lets them reach the chunk parsers, the inflater and the pixels.
std::vector<uint8_t> withFixedCrcs(const uint8_t* bytes, size_t size) {
  std::vector<uint8_t> file(bytes, bytes + size);
  for (size_t at = 8; at + 12 <= file.size();) {
    const size_t length = (size_t{file[at]} << 24) | (size_t{file[at + 1]} << 16) |
                          (size_t{file[at + 2]} << 8) | file[at + 3];
    if (length > file.size() - at - 12) break;
    const uLong crc = crc32(0, file.data() + at + 4, static_cast<uInt>(length + 4));
    for (int k = 0; k < 4; ++k)
      file[at + 8 + length + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    at += 12 + length;
  }
  return file;
}

void put(const std::string& path, const uint8_t* raw, size_t rawSize) {
  const std::vector<uint8_t> file = withFixedCrcs(raw, rawSize);
  const uint8_t* bytes = file.data();
  size_t size = file.size();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n <= 0) std::abort();
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t split;
  std::memcpy(&split, data, 4);
  data += 4;
  size -= 4;
  if (split > size) split = static_cast<uint32_t>(size);
  const std::string gtPath = scratch() + "/gt.png", predPath = scratch() + "/pred.png";
  put(gtPath, data, split);
  put(predPath, data + split, size - split);
  try {
    const DepthImage gt = loadDepth(InputFile(gtPath));
    const InputFile predictionFile(predPath);
    const bool gray16 = imageFormat(predictionFile, PngColour::Gray, 16, gt.width(), gt.height());
    // Loaded whatever the probe said, to reach more code.
    const DepthImage prediction = loadDepth(predictionFile);
    DepthImage interpolated = prediction.copy();
    interpolated.fillHoles();
    if (gray16) {
      ErrorVector errors;
      computeMetrics(gt, interpolated, errors);
    }
    if (gt.pixelCount() <= (1u << 20)) {  // keep each input fast; the loops do not change with size
      colorPicture(interpolated, -1.0f);
      replaceFile(scratch() + "/colour.png", encodePng(colorPicture(prediction, 37.5f)), false);
      if (prediction.width() == gt.width() && prediction.height() == gt.height()) {
        errorPicture(interpolated, gt, true);
        errorPicture(interpolated, gt, false);
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
