// Fuzz target: arbitrary bytes as the ground truth and the prediction of one pair, through the
// pair evaluation a run takes (loading, the probe, hole filling, metrics) and, for a scored pair,
// the command line's products.
//
// Input: a 4-byte little-endian word, then its low 31 bits' worth of ground-truth file, then the
// prediction file. The word's top bit chooses how the prediction is filled: clear, in a copy with
// the prediction kept and the products written, as for a run's first pairs; set, in place, as
// for the others. Both files, and the products, go to a scratch folder under TMPDIR, read and
// written by path as in a run; the folder goes when the program exits.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "evaluation.h"
#include "extra_metrics.h"
#include "file_system.h"
#include "run_outputs.h"
#include "temp_dir.h"

using namespace grendlock;

namespace {

// Where the pair's files are written and its products go: made once, with the output
// directories a run makes. Removed by exit(), which ends every run that does not crash.
struct Scratch {
  fixtures::TempDir dir;
  Directory held{dir.path()};
  Scratch() { makeOutputDirectories(held); }
};

const Scratch& scratch() {
  static const Scratch folder;
  return folder;
}

// The command line's products of a scored pair whose prediction was kept: the one call that
// follows the product writer to wherever it lives.
void writePairProducts(const Directory& dir, const PairResult& pair) {
  writeProducts("pair", dir, *pair.groundTruth, *pair.prediction, *pair.interpolated, pair.errors,
                pair.groundTruthFile->bytes());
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
  uint32_t word;
  std::memcpy(&word, data, 4);
  data += 4;
  size -= 4;
  const bool keepPrediction = (word >> 31) == 0;
  size_t split = word & 0x7fffffffu;
  if (split > size) split = size;
  const Scratch& folder = scratch();
  const std::string gtPath = folder.dir / "gt.png", predPath = folder.dir / "pred.png";
  put(gtPath, data, split);
  put(predPath, data + split, size - split);
  PairResult pair;
  ExtraMetrics extra;
  evaluatePair(gtPath, predPath, pair, keepPrediction, &extra);  // never throws
  // Keep each input fast: the renderings' loops do not change with the size.
  if (pair.failure == PairFailure::None && keepPrediction &&
      pair.groundTruth->pixelCount() <= (1u << 20)) {
    try {
      writePairProducts(folder.held, pair);
    } catch (const std::exception&) {  // a product that can't be written is the run's failure
    }
  }
  return 0;
}
