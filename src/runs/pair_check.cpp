// One file's header and one pair's check numbers, each file read once through InputFile.
#include "pair_check.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "depth_image.h"
#include "png_format.h"
#include "png_input.h"
#include "simd.h"

namespace grendlock {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::optional<InputFile> openInput(const std::string& path, FileCheck& file) {
  try {
    return std::optional<InputFile>(std::in_place, path);
  } catch (const InputError& e) {
    // Without a system error the file was opened and refused: no regular file, or longer than
    // a PNG of its header can be.
    file.problem = e.error() != 0 ? FileProblem::Unopenable : FileProblem::NotRegular;
    file.error = e.error();
  } catch (const std::bad_alloc&) {
    file.problem = FileProblem::OutOfMemory;
  } catch (const std::exception&) {
    file.problem = FileProblem::NotRegular;
  }
  return std::nullopt;
}

void probeHeader(const InputFile& input, FileCheck& file) {
  const std::string& bytes = input.bytes();
  file.size = bytes.size();
  const size_t signature = std::min(bytes.size(), sizeof kPngSignature);
  if (bytes.empty() || std::memcmp(bytes.data(), kPngSignature, signature) != 0) {
    file.problem = FileProblem::NotPng;
    return;
  }
  if (bytes.size() < 16) {
    file.problem = FileProblem::CutHeader;
    return;
  }
  const std::string type = bytes.substr(12, 4);
  if (type != "IHDR") {
    file.problem = FileProblem::NoHeader;
    for (const char c : type)  // the type as text, whatever its bytes
      file.reason += (c >= 0x20 && c < 0x7f) ? c : '?';
    return;
  }
  if (bytes.size() < 33) {
    file.problem = FileProblem::CutHeader;
    return;
  }
  const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
  file.width = bigEndian32(header + 16);
  file.height = bigEndian32(header + 20);
  file.bitDepth = static_cast<unsigned char>(bytes[24]);
  file.colourType = static_cast<unsigned char>(bytes[25]);
}

// Valid depths by the top bits of their float: an eighth of an octave a bin, from 1/256 (the
// smallest sample) up to 256.
constexpr int kDepthBins = 128;
constexpr uint32_t kFirstKey = 119u << 3;  // exponent of 2^-8, three mantissa bits

inline int depthBin(float depth) {
  uint32_t bits;
  std::memcpy(&bits, &depth, sizeof bits);
  const int64_t key = static_cast<int64_t>(bits >> 20) - kFirstKey;
  return static_cast<int>(std::clamp<int64_t>(key, 0, kDepthBins - 1));
}

double binMiddle(int bin) {
  float low, high;
  const uint32_t lowBits = (kFirstKey + static_cast<uint32_t>(bin)) << 20;
  const uint32_t highBits = lowBits + (1u << 20);
  std::memcpy(&low, &lowBits, sizeof low);
  std::memcpy(&high, &highBits, sizeof high);
  return 0.5 * (static_cast<double>(low) + static_cast<double>(high));
}

double percentile(const std::array<uint32_t, kDepthBins>& bins, size_t count, double share) {
  if (count == 0) return kNaN;
  const auto wanted = static_cast<double>(count) * share;
  double seen = 0;
  for (int b = 0; b < kDepthBins; ++b) {
    seen += bins[static_cast<size_t>(b)];
    if (seen >= wanted && bins[static_cast<size_t>(b)] != 0) return binMiddle(b);
  }
  return binMiddle(kDepthBins - 1);
}

// median |q / median(q) - 1|, with median(q) into `median`; NaN for no q.
double spread(float* q, size_t count, double* median, std::vector<uint32_t>& scratch) {
  if (median != nullptr) *median = kNaN;
  if (count == 0) return kNaN;
  const double m = upperMiddle(q, count, scratch);
  if (median != nullptr) *median = m;
  if (!(m > 0)) return kNaN;
  for (size_t k = 0; k < count; ++k)
    q[k] = static_cast<float>(std::fabs(static_cast<double>(q[k]) / m - 1.0));
  return upperMiddle(q, count, scratch);
}

float blockMean(double sum, uint32_t count) {
  return count == 0 ? std::numeric_limits<float>::quiet_NaN()
                    : static_cast<float>(sum / static_cast<double>(count));
}

#ifdef GRENDLOCK_SSE2
// The bits set in a four-lane mask: without -mpopcnt the builtin is a call into libgcc.
constexpr uint8_t kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
#endif

// The valid depths among `count` from `depths`, four at a time where SSE2 is there.
size_t validCount(const float* depths, size_t count) {
  size_t valid = 0;
  size_t k = 0;
#ifdef GRENDLOCK_SSE2
  const __m128 zero = _mm_setzero_ps();
  for (; k + 4 <= count; k += 4)
    valid += kBits[_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(depths + k), zero))];
#endif
  for (; k < count; ++k) valid += isValidDepth(depths[k]) ? 1 : 0;
  return valid;
}

// The columns of a row's valid depths, in order, into `columns` (room for count + 3); their
// number. Without a branch on the depths: a sensor's sparse ground truth would mispredict most.
size_t validColumns(const float* row, size_t count, uint32_t* columns) {
  size_t n = 0;
  size_t u = 0;
#ifdef GRENDLOCK_SSE2
  // Per mask of four lanes, the set lanes' offsets packed to the front, and how many there are.
  alignas(16) static constexpr uint32_t kPacked[16][4] = {
      {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0},
      {1, 2, 0, 0}, {0, 1, 2, 0}, {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0},
      {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};
  const __m128 zero = _mm_setzero_ps();
  for (; u + 4 <= count; u += 4) {
    const int mask = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(row + u), zero));
    const __m128i at =
        _mm_add_epi32(_mm_set1_epi32(static_cast<int>(u)),
                      _mm_load_si128(reinterpret_cast<const __m128i*>(kPacked[mask])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(columns + n), at);
    n += kBits[mask];
  }
#endif
  for (; u < count; ++u) {
    columns[n] = static_cast<uint32_t>(u);
    n += isValidDepth(row[u]) ? 1 : 0;
  }
  return n;
}

// The prediction's rows that its histogram and thumbnail look at: four rows a block row tell a
// percentile and a block mean well enough, for a fraction of the work on a large image.
size_t rowStep(size_t height) { return std::max<size_t>(1, height / (4 * kThumbnailHeight)); }

// What the prediction's rows tell as they are decoded, before they are filled: its valid depths,
// and the histogram of those on the rows that rowStep picks.
struct PredictionRows {
  PredictionRows(size_t width, size_t height) : width(width), step(rowStep(height)) {}
  void see(size_t v, const float* row) {
    valid += validCount(row, width);
    if (v % step != 0) return;
    for (size_t u = 0; u < width; ++u)
      if (isValidDepth(row[u])) ++bins[static_cast<size_t>(depthBin(row[u]))];
  }
  size_t width;
  size_t step;
  size_t valid = 0;
  std::array<uint32_t, kDepthBins> bins{};
};

// A sampled ground-truth pixel: where it is and its depth.
struct Sampled {
  uint32_t u, v;
  float depth;
};

// Distinct values seen, up to kFewValues + 1: past that, a pixel costs one comparison.
struct FewValues {
  void see(float value) {
    if (count > kFewValues) return;
    for (uint32_t k = 0; k < count; ++k)
      if (values[k] == value) return;
    values[count++] = value;
  }
  std::array<float, kFewValues + 1> values{};
  uint32_t count = 0;
};

// Sampled pixels that a shift search needs, at least.
constexpr size_t kShiftPixels = 512;

// The shift fits' measure: a misaligned frame errs near the edges of things, a minority of pixels
// that a median leaves out, and by more the more it is off; the mean of |q / median(q) - 1|, each
// capped at 1 so that a few wild pixels weigh as little as an edge's, sees every one of them. The
// median is each band of rows' own (kThumbnailHeight bands, one with fewer than 8 pixels joined to
// the next): a scale that varies with the row, as a heavy blur gives on the slope of the ground
// or a model whose error grows with depth, is no shift, though a shift down or up would undo it.
//
// The fit of the prediction moved by (dx, dy) at every `every`-th sampled pixel, with `q` as
// working room; NaN when fewer than half of those (or than 8) land inside the frame on a valid
// depth (an edge's worth of pixels would let a crop's border decide).
double shiftedFit(const DepthImage& prediction, const std::vector<Sampled>& sampled, int dx, int dy,
                  size_t every, std::vector<float>& q) {
  const auto w = static_cast<int64_t>(prediction.width());
  const auto h = static_cast<int64_t>(prediction.height());
  const float* p = prediction.data();
  q.clear();
  // The first q of each band, in order: the sampled pixels are in row-major order.
  std::array<size_t, kThumbnailHeight + 1> bandStart{};
  int band = -1;
  size_t tried = 0;
  for (size_t k = 0; k < sampled.size(); k += every) {
    ++tried;
    const int64_t x = int64_t{sampled[k].u} + dx, y = int64_t{sampled[k].v} + dy;
    if (x < 0 || x >= w || y < 0 || y >= h) continue;
    const float depth = p[y * w + x];
    if (!isValidDepth(depth)) continue;
    const int b = static_cast<int>(int64_t{sampled[k].v} * kThumbnailHeight / h);
    while (band < b) bandStart[static_cast<size_t>(++band)] = q.size();
    q.push_back(static_cast<float>(depth / static_cast<double>(sampled[k].depth)));
  }
  const size_t n = q.size();
  if (n < 8 || 2 * n < tried) return kNaN;
  bandStart[static_cast<size_t>(++band)] = n;
  // The bands' ends, each band of 8 or more: a shorter one joins the next, a short last the one
  // before.
  std::array<size_t, kThumbnailHeight + 1> ends{};
  size_t bands = 0, from = 0;
  for (int b = 1; b <= band; ++b) {
    const size_t to = bandStart[static_cast<size_t>(b)];
    if (to - from < 8) continue;
    ends[bands++] = to;
    from = to;
  }
  ends[bands - 1] = n;  // n >= 8: at least one band
  double sum = 0;
  from = 0;
  for (size_t b = 0; b < bands; ++b) {
    const size_t to = ends[b], count = to - from;
    // The upper middle as upperMiddle finds it; on these few values nth_element is quicker.
    const auto first = q.begin() + static_cast<std::ptrdiff_t>(from);
    std::nth_element(first, first + static_cast<std::ptrdiff_t>(count / 2),
                     q.begin() + static_cast<std::ptrdiff_t>(to));
    const double m = first[static_cast<std::ptrdiff_t>(count / 2)];
    if (!(m > 0)) return kNaN;
    for (size_t k = from; k < to; ++k)
      sum += std::min(std::fabs(static_cast<double>(q[k]) / m - 1.0), 1.0);
    from = to;
  }
  return sum / static_cast<double>(n);
}

// The shift fits look at every this-th sampled pixel, about a thousand of them: a shift's fit is a
// mean, which settles sooner than a median.
size_t shiftFineEvery(const std::vector<Sampled>& sampled) {
  return std::max<size_t>(1, sampled.size() / (kFitSample / 8));
}

// The best shift along one axis up to `limit` pixels, the other axis moved by `other`: none only
// where `other` is not. A coarse pass on a few hundred pixels, then halving steps around its
// best on up to 1024: a depth map's fit grows with the misalignment from its true shift over a
// few pixels at least, which the steps follow.
void searchAxis(const DepthImage& prediction, const std::vector<Sampled>& sampled, bool across,
                int limit, int other, std::vector<float>& q, int* best, double* bestFit) {
  *best = 0;
  *bestFit = kNaN;
  if (limit < 1) return;
  // A few hundred pixels, fewer on a small frame, whose decoding costs less than its search.
  const size_t coarse = std::clamp<size_t>(prediction.width() * prediction.height() / 32, 128, 256);
  const size_t coarseEvery = std::max<size_t>(1, sampled.size() / coarse);
  const int step = std::max(1, (limit + 11) / 12);
  const auto fitAt = [&](int shift, size_t every) {
    return across ? shiftedFit(prediction, sampled, shift, other, every, q)
                  : shiftedFit(prediction, sampled, other, shift, every, q);
  };
  const auto allowed = [&](int shift) {
    return (shift != 0 || other != 0) && std::abs(shift) <= limit;
  };
  double coarseBest = kNaN;
  bool found = false;
  const auto tryCoarse = [&](int shift) {
    if (!allowed(shift)) return;
    const double f = fitAt(shift, coarseEvery);
    if (f < coarseBest || (std::isnan(coarseBest) && !std::isnan(f))) {
      coarseBest = f;
      *best = shift;
      found = true;
    }
  };
  // A pixel either way too, where the steps leave the smallest shifts between them.
  tryCoarse(-1);
  tryCoarse(0);
  tryCoarse(1);
  for (int shift = -(limit / step) * step; shift <= limit; shift += step)
    if (std::abs(shift) > 1) tryCoarse(shift);
  if (!found) return;
  const size_t fineEvery = shiftFineEvery(sampled);
  *bestFit = fitAt(*best, fineEvery);
  for (int half = step / 2; half >= 1; half /= 2) {
    const int centre = *best;
    for (const int shift : {centre - half, centre + half}) {
      if (!allowed(shift)) continue;
      const double f = fitAt(shift, fineEvery);
      if (f < *bestFit) {
        *bestFit = f;
        *best = shift;
      }
    }
  }
}

// The best shift of the frame up to a tenth of its width and height.
void bestShift(const DepthImage& prediction, const std::vector<Sampled>& sampled,
               PairStatistics& s) {
  s.shiftFit = kNaN;
  s.shiftRight = s.shiftDown = 0;
  std::vector<float> q;
  q.reserve(sampled.size());
  s.edgeFit = kNaN;
  // Among a few hundred pixels some shift of the many tried fits better by chance.
  if (sampled.size() < kShiftPixels) return;
  s.edgeFit = shiftedFit(prediction, sampled, 0, 0, shiftFineEvery(sampled), q);
  const int across = prediction.width() / 10, down = prediction.height() / 10;
  // Along each axis alone; from the better end along the other, then the first again.
  int right = 0, lower = 0;
  double acrossFit = kNaN, downFit = kNaN, fit = kNaN;
  searchAxis(prediction, sampled, true, across, 0, q, &right, &acrossFit);
  searchAxis(prediction, sampled, false, down, 0, q, &lower, &downFit);
  if (!(downFit < acrossFit) && right != 0) {
    lower = 0;
    searchAxis(prediction, sampled, false, down, right, q, &lower, &fit);
    if (lower != 0) searchAxis(prediction, sampled, true, across, lower, q, &right, &fit);
  } else if (lower != 0) {
    right = 0;
    searchAxis(prediction, sampled, true, across, lower, q, &right, &fit);
    if (right != 0) searchAxis(prediction, sampled, false, down, right, q, &lower, &fit);
  }
  if (right == 0 && lower == 0) return;
  s.shiftFit = shiftedFit(prediction, sampled, right, lower, shiftFineEvery(sampled), q);
  if (std::isnan(s.shiftFit)) return;
  s.shiftRight = right;
  s.shiftDown = lower;
}

// The numbers of a decoded pair: `prediction` as filled, `rows` what its rows were before, the
// ground truth with `gtValid` valid depths.
void measure(const DepthImage& groundTruth, const DepthImage& prediction,
             const PredictionRows& rows, size_t gtValid, PairStatistics& s,
             PairThumbnails* thumbnails) {
  const auto w = static_cast<size_t>(groundTruth.width());
  const auto h = static_cast<size_t>(groundTruth.height());
  s.pixels = w * h;
  std::array<uint32_t, kDepthBins> gtBins{};
  const size_t step = rowStep(h);
  s.predictionValid = rows.valid;
  size_t predBinned = 0;
  for (const uint32_t b : rows.bins) predBinned += b;
  s.predictionNear = percentile(rows.bins, predBinned, 0.05);
  s.predictionFar = percentile(rows.bins, predBinned, 0.95);
  s.groundTruthValid = gtValid;
  s.groundTruthHasDepth = gtValid > 0;

  // Per column block, the first column after it; per row, its block row.
  std::array<size_t, kThumbnailWidth + 1> blockEnd{};
  for (size_t c = 0; c <= static_cast<size_t>(kThumbnailWidth); ++c)
    blockEnd[c] = (c * w + kThumbnailWidth - 1) / kThumbnailWidth;  // first u with u*W/w >= c
  std::array<double, kThumbnailCells> gtSum{}, predSum{};
  std::array<uint32_t, kThumbnailCells> gtCount{}, predCount{};
  const size_t stride = gtValid / kFitSample + 1;
  const size_t room = std::min(gtValid, kFitSample);
  const bool square = w == h;
  // own, mirrored, upside down, turned, byte-swapped, the four of a square frame, inverse: one
  // buffer, a part each
  constexpr int kFits = 10;
  std::vector<float> q(kFits * room);
  size_t filled[kFits] = {};
  const auto add = [&](int k, float p, double g) {
    if (isValidDepth(p) && filled[k] < room)
      q[static_cast<size_t>(k) * room + filled[k]++] = static_cast<float>(p / g);
  };
  // The sampled pixels, for the shifts tried after the pass.
  std::vector<Sampled> sampled;
  sampled.reserve(room);
  FewValues predictionValues, groundTruthValues;
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  size_t logged = 0;
  size_t skip = 0;  // valid pixels before the next sampled one
  std::vector<uint32_t> columns(w + 4);
  bool copied = true;
  const float* pred = prediction.data();
  for (size_t v = 0; v < h; ++v) {
    const float* g = groundTruth.data() + v * w;
    const float* p = pred + v * w;
    const float* flippedRow = pred + (h - 1 - v) * w;
    const size_t rowCell = v * kThumbnailHeight / h * kThumbnailWidth;
    if (v % step == 0) {
      for (size_t c = 0; c < static_cast<size_t>(kThumbnailWidth); ++c) {
        float sum = 0;  // a block row's run: short enough for float
        uint32_t count = 0;
        for (size_t u = blockEnd[c]; u < blockEnd[c + 1]; ++u) {
          const bool valid = isValidDepth(p[u]);
          sum += valid ? p[u] : 0.0f;
          count += valid ? 1 : 0;
        }
        predSum[rowCell + c] += sum;
        predCount[rowCell + c] += count;
      }
    }
    const size_t n = validColumns(g, w, columns.data());
    size_t c = 0;
    for (size_t k = 0; k < n; ++k) {
      const uint32_t u = columns[k];
      while (u >= blockEnd[c + 1]) ++c;
      ++gtBins[static_cast<size_t>(depthBin(g[u]))];
      gtSum[rowCell + c] += g[u];
      ++gtCount[rowCell + c];
      copied &= p[u] == g[u];
    }
    // Every stride-th valid pixel in row-major order, counted on from the last row's.
    size_t k = skip;
    for (; k < n; k += stride) {
      const size_t u = columns[k];
      const double depth = g[u];
      if (sampled.size() < room)
        sampled.push_back({static_cast<uint32_t>(u), static_cast<uint32_t>(v), g[u]});
      groundTruthValues.see(g[u]);
      add(0, p[u], depth);
      add(1, p[w - 1 - u], depth);
      add(2, flippedRow[u], depth);
      add(3, flippedRow[w - 1 - u], depth);
      if (square) {
        add(5, pred[u * w + (h - 1 - v)], depth);
        add(6, pred[(w - 1 - u) * w + v], depth);
        add(7, pred[u * w + v], depth);
        add(8, pred[(w - 1 - u) * w + (h - 1 - v)], depth);
      }
      if (!isValidDepth(p[u])) continue;
      predictionValues.see(p[u]);
      const auto sample = static_cast<uint32_t>(p[u] * 256.0f);  // exact: a file's sample
      const uint32_t exchanged = ((sample & 0xffu) << 8) | ((sample >> 8) & 0xffu);
      if (exchanged != 0) add(4, sampleDepth(exchanged), depth);
      if (p[u] > 0) add(9, static_cast<float>(1.0 / static_cast<double>(p[u])), depth);
      if (p[u] > 0 && depth > 0) {
        const double x = std::log(depth), y = std::log(static_cast<double>(p[u]));
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
        ++logged;
      }
    }
    skip = k - n;
  }
  s.copied = gtValid > 0 && copied;
  s.groundTruthNear = percentile(gtBins, gtValid, 0.05);
  s.groundTruthFar = percentile(gtBins, gtValid, 0.95);
  if (thumbnails != nullptr)
    for (size_t c = 0; c < static_cast<size_t>(kThumbnailCells); ++c) {
      thumbnails->groundTruth[c] = blockMean(gtSum[c], gtCount[c]);
      thumbnails->prediction[c] = blockMean(predSum[c], predCount[c]);
    }
  double* fits[kFits] = {&s.fit,
                         &s.mirroredFit,
                         &s.upsideDownFit,
                         &s.turnedFit,
                         &s.byteSwappedFit,
                         &s.clockwiseFit,
                         &s.anticlockwiseFit,
                         &s.transposedFit,
                         &s.antiTransposedFit,
                         &s.inverseFit};
  std::vector<uint32_t> scratch;
  for (int k = 0; k < kFits; ++k) {
    float* part = q.data() + static_cast<size_t>(k) * room;
    *fits[k] = spread(part, filled[k], k == 0 ? &s.ratio : nullptr, scratch);
  }
  s.sampled = filled[0];
  s.predictionValues = predictionValues.count;
  s.groundTruthValues = groundTruthValues.count;
  bestShift(prediction, sampled, s);
  s.logCorrelation = kNaN;
  if (logged >= 8) {
    const auto n = static_cast<double>(logged);
    const double vx = sxx - sx * sx / n, vy = syy - sy * sy / n, cov = sxy - sx * sy / n;
    if (vx > 0 && vy > 0) s.logCorrelation = cov / std::sqrt(vx * vy);
  }
  s.measured = true;
}

// Decodes one side: the ground truth with its valid depths counted into `valid` as its rows come
// (in the cache), or, given `rows`, the prediction filled and its rows seen by them; nothing (with
// the reason in `file`) when it can't be.
std::optional<DepthImage> decode(const InputFile& input, FileCheck& file, size_t* valid,
                                 HoleCount* holes = nullptr, PredictionRows* rows = nullptr) {
  try {
    if (rows == nullptr) {
      const size_t width = file.width;
      const RowObserver count = [valid, width](size_t, const float* row) {
        *valid += validCount(row, width);
      };
      return std::optional<DepthImage>(loadDepth(input, &count));
    }
    const RowObserver see = [rows](size_t v, const float* row) { rows->see(v, row); };
    return std::optional<DepthImage>(loadDepthFilled(input, holes, &see));
  } catch (const std::bad_alloc&) {
    file.problem = FileProblem::OutOfMemory;
  } catch (const InputError& e) {  // the reason alone: the caller names the path anyway
    file.problem = FileProblem::Undecodable;
    try {
      file.reason = e.reason();
    } catch (const std::bad_alloc&) {  // the failure itself is what counts
    }
  } catch (const std::exception& e) {
    file.problem = FileProblem::Undecodable;
    try {
      file.reason = e.what();
    } catch (const std::bad_alloc&) {
    }
  }
  return std::nullopt;
}

}  // namespace

float upperMiddle(float* values, size_t count, std::vector<uint32_t>& scratch) {
  if (count == 0) return std::numeric_limits<float>::quiet_NaN();
  size_t wanted = count / 2;
  // Three passes of a histogram on 11, 11 and 10 bits, each keeping the bucket that holds the
  // wanted element; the first reads the values where they lie.
  constexpr int kShift[3] = {21, 10, 0};
  constexpr uint32_t kMask[3] = {0x7ffu, 0x7ffu, 0x3ffu};
  uint32_t counts[2048];
  uint32_t largest = 0;
  std::fill(counts, counts + 2048, 0u);
  for (size_t k = 0; k < count; ++k) {
    uint32_t bits;
    std::memcpy(&bits, values + k, sizeof bits);
    largest = std::max(largest, bits);
    ++counts[bits >> kShift[0]];
  }
  // A NaN, an infinity or a sign bit: nth_element, for the very element it picks among values it
  // can't order (and spread's second pass then sees the order it left, as it always did).
  if (largest >= 0x7f800000u) {
    float* mid = values + count / 2;
    std::nth_element(values, mid, values + count);
    return *mid;
  }
  scratch.resize(count);
  const uint32_t* keys = nullptr;
  size_t left = count;
  uint32_t bucket = 0;
  for (int pass = 0; pass < 3; ++pass) {
    if (pass > 0) {
      std::fill(counts, counts + 2048, 0u);
      for (size_t k = 0; k < left; ++k) ++counts[(scratch[k] >> kShift[pass]) & kMask[pass]];
    }
    bucket = 0;
    while (wanted >= counts[bucket]) wanted -= counts[bucket++];
    // The wanted bucket's keys, compacted to the front of the scratch.
    size_t kept = 0;
    if (pass == 0) {
      for (size_t k = 0; k < count; ++k) {
        uint32_t bits;
        std::memcpy(&bits, values + k, sizeof bits);
        scratch[kept] = bits;
        kept += (bits >> kShift[0]) == bucket ? 1 : 0;
      }
    } else {
      for (size_t k = 0; k < left; ++k) {
        const uint32_t bits = scratch[k];
        scratch[kept] = bits;
        kept += ((bits >> kShift[pass]) & kMask[pass]) == bucket ? 1 : 0;
      }
    }
    left = kept;
    keys = scratch.data();
    // A bucket of a few hundred keys: nth_element on them costs less than another pass's
    // histogram, and the keys order as their values do.
    if (left <= 256 && pass < 2) {
      std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(wanted),
                       scratch.begin() + static_cast<std::ptrdiff_t>(left));
      keys = scratch.data() + wanted;
      break;
    }
  }
  float result;
  std::memcpy(&result, keys, sizeof result);  // every key left is the wanted element's
  return result;
}

void checkFile(const std::string& path, FileCheck& file) {
  file = FileCheck();
  try {
    const std::optional<InputFile> input = openInput(path, file);
    if (input) probeHeader(*input, file);
  } catch (const std::bad_alloc&) {
    file.problem = FileProblem::OutOfMemory;
  }
}

void checkPair(const std::string& groundTruthPath, const std::string& predictionPath,
               PairCheck& pair, CheckedImages* images, PairThumbnails* thumbnails) {
  if (images != nullptr) *images = CheckedImages();
  pair.groundTruth = FileCheck();
  pair.prediction = FileCheck();
  pair.statistics = PairStatistics();
  try {
    std::optional<InputFile> groundTruthInput = openInput(groundTruthPath, pair.groundTruth);
    if (groundTruthInput) probeHeader(*groundTruthInput, pair.groundTruth);
    std::optional<InputFile> predictionInput = openInput(predictionPath, pair.prediction);
    if (predictionInput) probeHeader(*predictionInput, pair.prediction);
    const FileCheck& g = pair.groundTruth;
    const FileCheck& p = pair.prediction;
    if (!g.isDepthMap() || !p.isDepthMap() || g.width != p.width || g.height != p.height) return;
    size_t groundTruthValid = 0;
    std::optional<DepthImage> groundTruth =
        decode(*groundTruthInput, pair.groundTruth, &groundTruthValid);
    groundTruthInput.reset();
    // The evaluation's own probe, so that images handed on are those it would have scored.
    bool probed = false;
    if (images != nullptr && groundTruth) {
      try {
        probed = imageFormat(*predictionInput, PngColour::Gray, 16, groundTruth->width(),
                             groundTruth->height());
      } catch (const std::exception&) {  // the evaluation reads the files again and says why
      }
    }
    // The prediction is measured as it is decoded, then filled, as the fits see it scored: the
    // rows are in the cache once rather than read again for each.
    HoleCount holes;
    if (groundTruth) holes.reference = *groundTruth;
    PredictionRows rows(p.width, p.height);
    std::optional<DepthImage> prediction =
        decode(*predictionInput, pair.prediction, nullptr, &holes, &rows);
    predictionInput.reset();
    if (!groundTruth || !prediction) return;
    if (groundTruth->width() != prediction->width() ||
        groundTruth->height() != prediction->height())
      return;
    measure(*groundTruth, *prediction, rows, groundTruthValid, pair.statistics, thumbnails);
    if (probed) {
      images->predictionHoles = holes.holes;
      images->groundTruth = std::move(groundTruth);
      images->prediction = std::move(prediction);
    }
  } catch (const std::bad_alloc&) {
    if (images != nullptr) *images = CheckedImages();
    pair.statistics = PairStatistics();
    if (pair.groundTruth.problem == FileProblem::None)
      pair.groundTruth.problem = FileProblem::OutOfMemory;
  }
}

}  // namespace grendlock
