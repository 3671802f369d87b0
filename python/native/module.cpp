// The native half of the grendlock Python package: numpy arrays in and out of the C++ core, with
// the interpreter lock released while the core works. The checks a user reads about (shapes,
// dtypes, the guards' counts) are made in Python; this side describes the arrays to the core.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "array_conversion.h"
#include "array_metrics.h"
#include "base64.h"
#include "depth_image.h"
#include "directory_check.h"
#include "directory_evaluation.h"
#include "error_profile.h"
#include "extra_metrics.h"
#include "file_system.h"
#include "interruptible.h"
#include "metrics.h"
#include "pair_pictures.h"
#include "pairing.h"
#include "png_input.h"
#include "png_output.h"
#include "protocol.h"
#include "rendering.h"

using namespace grendlock;

namespace py = pybind11;

namespace {

// A PNG that can't be read, a ground truth without depth: raised as grendlock.Error.
struct DepthError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Hands the image's buffer to a float32 array, without a copy.
py::array_t<float> toArray(DepthImage&& image) {
  const py::ssize_t h = image.height(), w = image.width();
  float* data = image.release();
  // An empty image may own no buffer, which a capsule can't hold.
  if (data == nullptr) return py::array_t<float>({h, w});
  py::capsule owner(data, [](void* p) { std::free(p); });
  return py::array_t<float>(
      {h, w},
      {w * static_cast<py::ssize_t>(sizeof(float)), static_cast<py::ssize_t>(sizeof(float))}, data,
      owner);
}

ElementType elementType(const py::array& array) {
  const char kind = array.dtype().kind();
  if (kind == 'u' && array.itemsize() == 2) return ElementType::UInt16;
  if (kind == 'f' && array.itemsize() == 4) return ElementType::Float32;
  if (kind == 'f' && array.itemsize() == 8) return ElementType::Float64;
  throw py::value_error("an array of dtype " + py::str(array.dtype()).cast<std::string>() +
                        " can't be scored");
}

std::string shapeText(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t k = 0; k < array.ndim(); ++k)
    text += (k > 0 ? ", " : "") + std::to_string(array.shape(k));
  return text + (array.ndim() == 1 ? ",)" : ")");
}

// The 2-D array at `item` of the first axis (a batch's) or, with `item` -1, the whole 2-D array;
// `mask`, None or a bool array of its shape, marks holes. The package checked dtypes and shapes;
// the sizes are checked again here, since nothing between Python and the core may cut them.
StridedArray stridedArray(const py::array& array, const py::object& mask, py::ssize_t item) {
  const py::ssize_t axis = item < 0 ? 0 : 1;
  if (array.ndim() != axis + 2) throw py::value_error("an array of shape " + shapeText(array));
  StridedArray view;
  view.rows = array.shape(axis);
  view.columns = array.shape(axis + 1);
  if (!fitsDepthImage(view.rows, view.columns))
    throw py::value_error("an array of shape " + shapeText(array) +
                          " is larger than a depth map can be (2147483647 rows and columns)");
  view.type = elementType(array);
  view.byteSwapped = !array.dtype().attr("isnative").cast<bool>();
  view.data = static_cast<const char*>(array.data()) + (item < 0 ? 0 : item * array.strides(0));
  view.rowStride = array.strides(axis);
  view.columnStride = array.strides(axis + 1);
  if (!mask.is_none()) {
    const auto flags = mask.cast<py::array>();
    if (flags.ndim() != array.ndim() || flags.itemsize() != 1 || flags.shape(axis) != view.rows ||
        flags.shape(axis + 1) != view.columns)
      throw py::value_error("a mask of shape " + shapeText(flags) + " for an array of shape " +
                            shapeText(array));
    view.mask =
        static_cast<const unsigned char*>(flags.data()) + (item < 0 ? 0 : item * flags.strides(0));
    view.maskRowStride = flags.strides(axis);
    view.maskColumnStride = flags.strides(axis + 1);
  }
  return view;
}

// What the guards of the package read from a pair's conversions, in the order in which its
// _guards unpacks them: whether the ground truth has a hole (-1 not looked for), its depths above
// the 16-bit grid, the pixels, the prediction's holes, masked pixels, negative values, rounded
// depths at scored pixels and those above the grid.
constexpr int kCountColumns = 8;
void pairCounts(const ArrayPairScore& score, int64_t* out) {
  out[0] = score.groundTruthHasHole ? (*score.groundTruthHasHole ? 1 : 0) : -1;
  out[1] = static_cast<int64_t>(score.groundTruth.aboveGrid);
  out[2] = static_cast<int64_t>(score.prediction.pixels);
  out[3] = static_cast<int64_t>(score.prediction.holes);
  out[4] = static_cast<int64_t>(score.prediction.masked);
  out[5] = static_cast<int64_t>(score.prediction.negative);
  out[6] = static_cast<int64_t>(score.prediction.quantizedDepths);
  out[7] = static_cast<int64_t>(score.prediction.aboveGrid);
}

// A file system's bytes (a name, a text naming one) as Python's str for them: what os.fsdecode
// gives, so that a name that isn't UTF-8 comes back as the same name.
py::str fsText(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// A path that holds a NUL byte would be read by the system as the name before it, another file:
// refused here, before the core sees it.
void refuseNul(const std::string& path, const std::string& what) {
  if (path.find('\0') == std::string::npos) return;
  throw py::value_error(what + " " + py::repr(fsText(path)).cast<std::string>() +
                        " holds a NUL byte, which no file name can hold");
}

void refuseNul(const std::vector<std::string>& paths, const char* side) {
  for (size_t k = 0; k < paths.size(); ++k)
    refuseNul(paths[k], "pair " + std::to_string(k) + ": the " + side + " path");
}

py::list bytesList(const std::vector<std::string>& items) {
  py::list out;
  for (const std::string& item : items) out.append(py::bytes(item));
  return out;
}

// The protocol of the keywords, checked by the caller; a crop is (top, bottom, left, right).
using CropFractions = std::optional<std::array<double, 4>>;
Protocol protocolOf(std::optional<float> minDepth, std::optional<float> maxDepth,
                    const CropFractions& crop) {
  Protocol protocol;
  protocol.minDepth = minDepth;
  protocol.maxDepth = maxDepth;
  if (crop) protocol.crop = CropBox{(*crop)[0], (*crop)[1], (*crop)[2], (*crop)[3]};
  return protocol;
}

py::tuple cropTuple(const CropBox& box) {
  return py::make_tuple(box.top, box.bottom, box.left, box.right);
}

// Raises what loading `path` failed with: OSError for the system's `error`, else
// grendlock.Error with the decoder's reason.
[[noreturn]] void raiseLoadFailure(const std::string& path, int error, std::string reason) {
  if (error != 0) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
  // The decoder's texts mostly begin with the path already; say it once.
  if (reason.compare(0, path.size(), path) != 0) reason = path + ": " + reason;
  // Raised here rather than translated: the text holds the path's bytes, which need not be UTF-8.
  const py::object type = py::module_::import("grendlock._native").attr("Error");
  PyErr_SetObject(type.ptr(), fsText(reason).ptr());
  throw py::error_already_set();
}

// `path` as the file system's bytes (os.fsencode's).
py::array_t<float> load(const std::string& path) {
  refuseNul(path, "path");
  int error = 0;  // the system's, when the file couldn't be opened or read
  std::string reason;
  std::optional<DepthImage> image;
  {
    py::gil_scoped_release release;
    try {
      image.emplace(loadDepth(InputFile(path)));
    } catch (const InputError& e) {
      error = e.error();
      reason = e.what();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  if (!image) raiseLoadFailure(path, error, reason);
  return toArray(std::move(*image));
}

py::array_t<float> fillHoles(const py::array& depth, const py::object& mask) {
  const StridedArray view = stridedArray(depth, mask, -1);
  ConversionCounts counts;
  std::optional<DepthImage> filled;
  {
    py::gil_scoped_release release;
    filled.emplace(convertArrayFilled(view, false, counts));
  }
  return toArray(std::move(*filled));
}

// The nine (float32) and the five extra (double) metrics of one pair, and its counts; None when
// the ground truth has no valid depth, which the package words with the protocol that removed it.
py::object pairMetrics(const py::array& groundTruth, const py::object& groundTruthMask,
                       const py::array& prediction, const py::object& predictionMask, bool quantize,
                       bool withExtra, std::optional<float> minDepth, std::optional<float> maxDepth,
                       const CropFractions& crop) {
  const Protocol protocol = protocolOf(minDepth, maxDepth, crop);
  const StridedArray gt = stridedArray(groundTruth, groundTruthMask, -1);
  const StridedArray pred = stridedArray(prediction, predictionMask, -1);
  ArrayPairScore score;
  {
    py::gil_scoped_release release;
    score = scoreArrayPair(gt, pred, quantize, withExtra, protocol);
  }
  if (score.failure == MetricsFailure::WrongSize) throw py::value_error("sizes differ");
  if (score.failure == MetricsFailure::NoValidGroundTruth) return py::none();
  py::tuple nine(kMetricCount);
  for (int i = 0; i < kMetricCount; ++i) nine[i] = static_cast<double>(score.errors[i]);
  int64_t counts[kCountColumns];
  pairCounts(score, counts);
  py::tuple countTuple(kCountColumns);
  for (int i = 0; i < kCountColumns; ++i) countTuple[i] = counts[i];
  if (!withExtra) return py::make_tuple(nine, py::none(), countTuple);
  const ExtraMetrics& e = score.extra;
  return py::make_tuple(nine, py::make_tuple(e.delta1, e.delta2, e.delta3, e.log10Mae, e.sqRel),
                        countTuple);
}

// Every item costs the core two views and a score (its nine held in it) and the result a row
// of each table, whatever its pixels: a zero-strided view may claim any number of items. A batch
// whose bookkeeping alone exceeds the machine's memory is refused up front, as no allocation of
// it could succeed.
void checkBatchLength(const py::array& array, py::ssize_t items) {
  constexpr uint64_t kItemBytes =
      2 * sizeof(StridedArray) + sizeof(ArrayPairScore) + kMetricCount * sizeof(float) +
      kExtraMetricCount * sizeof(double) + kCountColumns * sizeof(int64_t);
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  uint64_t memory = static_cast<uint64_t>(PTRDIFF_MAX);
  if (pages > 0 && pageSize > 0 &&
      static_cast<uint64_t>(pages) <= memory / static_cast<uint64_t>(pageSize))
    memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  if (static_cast<uint64_t>(items) > memory / kItemBytes)
    throw py::value_error("a batch of shape " + shapeText(array) + " has more items than fit in " +
                          "this machine's memory (" + std::to_string(memory) + " bytes at " +
                          std::to_string(kItemBytes) + " bytes an item, at most " +
                          std::to_string(memory / kItemBytes) + " items)");
}

// metrics of every item of two (B, H, W) arrays, on `workers` native threads: the nine as a
// (B, 9) table, the extras (B, 5) or None, the counts (B, 8) and the items whose ground truth has
// no valid depth.
py::dict batchMetrics(const py::array& groundTruth, const py::object& groundTruthMask,
                      const py::array& prediction, const py::object& predictionMask, bool quantize,
                      bool withExtra, unsigned workers, std::optional<float> minDepth,
                      std::optional<float> maxDepth, const CropFractions& crop) {
  const Protocol protocol = protocolOf(minDepth, maxDepth, crop);
  if (groundTruth.ndim() != 3 || prediction.ndim() != 3 ||
      groundTruth.shape(0) != prediction.shape(0))
    throw py::value_error("batches of shapes " + shapeText(groundTruth) + " and " +
                          shapeText(prediction));
  const py::ssize_t items = groundTruth.shape(0);
  checkBatchLength(groundTruth, items);
  std::vector<StridedArray> gts, preds;
  gts.reserve(static_cast<size_t>(items));
  preds.reserve(static_cast<size_t>(items));
  for (py::ssize_t b = 0; b < items; ++b) {
    gts.push_back(stridedArray(groundTruth, groundTruthMask, b));
    preds.push_back(stridedArray(prediction, predictionMask, b));
  }
  std::vector<ArrayPairScore> scores;
  {
    py::gil_scoped_release release;
    scores = scoreArrayPairs(gts, preds, quantize, withExtra, workers, protocol);
  }
  py::array_t<float> table({items, static_cast<py::ssize_t>(kMetricCount)});
  py::array_t<int64_t> counts({items, static_cast<py::ssize_t>(kCountColumns)});
  py::list failed;
  auto t = table.mutable_unchecked<2>();
  for (py::ssize_t b = 0; b < items; ++b) {
    const ArrayPairScore& score = scores[static_cast<size_t>(b)];
    if (score.failure == MetricsFailure::WrongSize) throw py::value_error("sizes differ");
    if (score.failure == MetricsFailure::NoValidGroundTruth) failed.append(b);
    for (int i = 0; i < kMetricCount; ++i)
      t(b, i) = score.failure != MetricsFailure::None ? NAN : score.errors[static_cast<size_t>(i)];
    pairCounts(score, counts.mutable_data(b, 0));
  }
  py::dict out;
  out["table"] = table;
  out["counts"] = counts;
  out["failed"] = failed;
  out["extra"] = py::none();
  if (withExtra) {
    py::array_t<double> extras({items, static_cast<py::ssize_t>(kExtraMetricCount)});
    auto x = extras.mutable_unchecked<2>();
    for (py::ssize_t b = 0; b < items; ++b) {
      const ExtraMetrics& e = scores[static_cast<size_t>(b)].extra;
      x(b, 0) = e.delta1;
      x(b, 1) = e.delta2;
      x(b, 2) = e.delta3;
      x(b, 3) = e.log10Mae;
      x(b, 4) = e.sqRel;
    }
    out["extra"] = extras;
  }
  return out;
}

// The command line's picture of `depth`, as a (height, width, 3) uint8 array: its error image
// against `reference` (the log classes of errors_img) or, without one, its colours at `scale`.
// The binding's one use of the rendering.
py::array_t<uint8_t> rendering(const DepthImage& depth, const DepthImage* reference, float scale) {
  Picture picture;
  {
    py::gil_scoped_release release;
    picture = reference ? errorPicture(depth, *reference, true) : colorPicture(depth, scale);
  }
  const auto h = static_cast<py::ssize_t>(picture.height());
  const auto w = static_cast<py::ssize_t>(picture.width());
  py::array_t<uint8_t> out({h, w, py::ssize_t{3}});
  if (!picture.bytes().empty())
    std::memcpy(out.mutable_data(), picture.bytes().data(), picture.bytes().size());
  return out;
}

// A depth array as the core takes it (holes -1), unrounded.
DepthImage depthOf(const py::array& array, bool filled) {
  const StridedArray view = stridedArray(array, py::none(), -1);
  ConversionCounts counts;
  py::gil_scoped_release release;
  return filled ? convertArrayFilled(view, false, counts) : convertArray(view, false, counts);
}

py::array_t<uint8_t> colorImage(const py::array& depth, float scale) {
  return rendering(depthOf(depth, false), nullptr, scale);
}

// The report's pictures of each (ground truth, prediction) pair of paths (the file system's
// bytes), on `workers` native threads, as tuples of four PNG data URIs (the ground truth, the
// prediction, the filled prediction, the error classes) quickly encoded. The first pair that
// fails raises as load() does for its file.
py::list pairPictures(const std::vector<std::pair<std::string, std::string>>& paths,
                      unsigned workers) {
  for (size_t k = 0; k < paths.size(); ++k) {
    refuseNul(paths[k].first, "pair " + std::to_string(k) + ": the ground-truth path");
    refuseNul(paths[k].second, "pair " + std::to_string(k) + ": the prediction path");
  }
  std::vector<DrawnPair> drawn;
  {
    py::gil_scoped_release release;
    drawn = drawPairs(paths, workers, kQuickPng,
                      [](std::string& png) { png = "data:image/png;base64," + base64(png); });
  }
  py::list out;
  for (const DrawnPair& pair : drawn) {
    if (pair.failed && pair.path.empty()) throw py::value_error(pair.reason);
    if (pair.failed) raiseLoadFailure(pair.path, pair.error, pair.reason);
    out.append(py::make_tuple(py::bytes(pair.groundTruth), py::bytes(pair.prediction),
                              py::bytes(pair.filled), py::bytes(pair.errors)));
  }
  return out;
}

// The report's frame map: `values` (float64, height x width) on the package's ramp up to `top`
// (rampPicture, on the knots, colours and slopes grendlock._report.ramp_uri hands over), NaN light
// grey, as a PNG data URI quickly encoded; the lock released throughout.
py::bytes rampPictureNative(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& values, double top,
    std::vector<double> knots, std::vector<std::array<double, 3>> colours,
    std::vector<std::array<double, 3>> slopes) {
  if (values.ndim() != 2) throw py::value_error("the values must be 2-D");
  const ColourRamp ramp{std::move(knots), std::move(colours), std::move(slopes)};
  const auto h = static_cast<size_t>(values.shape(0)), w = static_cast<size_t>(values.shape(1));
  std::string uri;
  {
    py::gil_scoped_release release;
    const Picture picture = rampPicture(values.data(), w, h, top, ramp, 224);
    uri = "data:image/png;base64," + base64(encodePng(picture, kQuickPng));
  }
  return py::bytes(uri);
}

// The report's other pictures: `pixels` (uint8, height x width x 3, or height x width of grey) as
// a PNG data URI quickly encoded; the lock released throughout.
py::bytes pngUri(const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& pixels) {
  const bool grey = pixels.ndim() == 2;
  if (!grey && !(pixels.ndim() == 3 && pixels.shape(2) == 3))
    throw py::value_error("the pixels must be height x width x 3, or height x width of grey");
  const auto h = static_cast<size_t>(pixels.shape(0)), w = static_cast<size_t>(pixels.shape(1));
  std::string uri;
  {
    py::gil_scoped_release release;
    std::string png;
    if (grey) {
      png = encodeQuickGreyPng(pixels.data(), w, h);
    } else {
      Picture picture(w, h);
      if (w > 0 && h > 0) std::memcpy(picture.row(0), pixels.data(), 3 * w * h);
      png = encodePng(picture, kQuickPng);
    }
    uri = "data:image/png;base64," + base64(png);
  }
  return py::bytes(uri);
}

py::array_t<uint8_t> errorImage(const py::array& groundTruth, const py::array& prediction) {
  const DepthImage gt = depthOf(groundTruth, false);
  const DepthImage filled = depthOf(prediction, true);
  if (gt.width() != filled.width() || gt.height() != filled.height())
    throw py::value_error("sizes differ");
  return rendering(filled, &gt, 0.0f);
}

// The error profile as arrays: the depth bins' sums and the positions of the most common size.
py::dict profileDict(const ErrorProfile& profile) {
  const DepthBinSums& bins = profile.bins;
  py::dict out;
  out["bin_width"] = profile.binWidth;
  out["pixels"] =
      py::array_t<uint64_t>(static_cast<py::ssize_t>(bins.pixels.size()), bins.pixels.data());
  out["within"] =
      py::array_t<uint64_t>(static_cast<py::ssize_t>(bins.within.size()), bins.within.data());
  out["abs_error"] =
      py::array_t<double>(static_cast<py::ssize_t>(bins.absError.size()), bins.absError.data());
  out["rel_error"] =
      py::array_t<double>(static_cast<py::ssize_t>(bins.relError.size()), bins.relError.data());
  const PositionSums& at = profile.positions;
  const py::ssize_t h = at.height, w = at.width;
  out["size"] = py::make_tuple(h, w);
  out["pairs"] = at.pairs;
  out["position_error"] = py::array_t<double>({h, w}, at.absError.data());
  out["position_scored"] = py::array_t<uint32_t>({h, w}, at.scored.data());
  out["out_of_memory"] = profile.outOfMemory;
  return out;
}

// The PNG names of `dir` as the pairing reads them (its filter, byte order) as bytes, with 0;
// or an empty list and the errno of a listing that failed.
py::tuple pngNames(const std::string& dir) {
  refuseNul(dir, "directory");
  NameListing listing;
  {
    py::gil_scoped_release release;
    listPngNames(dir, listing);
  }
  return py::make_tuple(bytesList(listing.names), listing.error);
}

const char* failureKind(PairFailure failure) {
  switch (failure) {
    case PairFailure::None:
      return "none";
    case PairFailure::GroundTruthUnreadable:
      return "ground_truth_unreadable";
    case PairFailure::PredictionFormat:
      return "prediction_format";
    case PairFailure::PredictionUnreadable:
      return "prediction_unreadable";
    case PairFailure::WrongSize:
      return "wrong_size";
    case PairFailure::NoValidGroundTruth:
      return "no_valid_ground_truth";
    case PairFailure::OutOfMemory:
      return "out_of_memory";
  }
  return "unknown";
}

const char* directoryFailureKind(DirectoryFailure failure) {
  switch (failure) {
    case DirectoryFailure::None:
      return "none";
    case DirectoryFailure::GroundTruthListing:
      return "ground_truth_listing";
    case DirectoryFailure::PredictionListing:
      return "prediction_listing";
    case DirectoryFailure::CountMismatch:
      return "count_mismatch";
    case DirectoryFailure::NoPairs:
      return "no_pairs";
    case DirectoryFailure::PairFailed:
      return "pair_failed";
    case DirectoryFailure::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

// The command line's pairing of two directories, for evaluate: the listing's outcome, the
// pairs' names and paths, and the names each side ignores; all names and paths as bytes.
py::dict pairingDict(const DirectoryPairs& pairs,
                     const std::vector<std::string>& groundTruthIgnored,
                     const std::vector<std::string>& predictionIgnored) {
  py::dict out;
  out["failure"] = directoryFailureKind(pairs.failure);
  out["listing_error"] = pairs.listing.listingError;
  out["ground_truth_count"] = pairs.listing.groundTruthCount;
  out["prediction_count"] = pairs.listing.predictionCount;
  out["ground_truth_files"] = bytesList(pairs.listing.groundTruthFiles);
  out["prediction_files"] = bytesList(pairs.listing.predictionFiles);
  out["names"] = bytesList(pairs.names);
  out["ground_truth_paths"] = bytesList(pairs.groundTruthPaths);
  out["prediction_paths"] = bytesList(pairs.predictionPaths);
  out["ground_truth_ignored"] = bytesList(groundTruthIgnored);
  out["prediction_ignored"] = bytesList(predictionIgnored);
  return out;
}

py::dict pairDirectoriesNative(const std::string& groundTruthDir,
                               const std::string& predictionDir) {
  refuseNul(groundTruthDir, "ground-truth directory");
  refuseNul(predictionDir, "prediction directory");
  DirectoryPairs pairs;
  std::vector<std::string> groundTruthIgnored, predictionIgnored;
  {
    py::gil_scoped_release release;
    pairDirectories(groundTruthDir, predictionDir, pairs);
    groundTruthIgnored = ignoredNames(groundTruthDir);
    predictionIgnored = ignoredNames(predictionDir);
  }
  return pairingDict(pairs, groundTruthIgnored, predictionIgnored);
}

// The names the pairing leaves out of `dir` (ignoredNames), as bytes.
py::list ignoredNamesNative(const std::string& dir) {
  refuseNul(dir, "directory");
  std::vector<std::string> names;
  {
    py::gil_scoped_release release;
    names = ignoredNames(dir);
  }
  return bytesList(names);
}

// The rows of score_pairs: one a pair, as plain arrays that pickle and concatenate, so that rows
// scored anywhere (a chunk on another machine) are put together by the package's one assembly.
// "failure" is the PairFailure's position in pair_failures, or -1 for a pair not reached after
// a failure that stopped the run; "size" the ground truth's width and height of a failure.
py::dict rowsDict(const std::vector<PairRow>& rows) {
  const auto n = static_cast<py::ssize_t>(rows.size());
  py::array_t<float> table({n, static_cast<py::ssize_t>(kMetricCount)});
  py::array_t<double> extras({n, static_cast<py::ssize_t>(kExtraMetricCount)});
  py::array_t<int64_t> pixels(n), holes(n);
  py::array_t<int8_t> failures(n);
  py::array_t<int32_t> sizes({n, py::ssize_t{2}});
  py::list reasons;
  auto t = table.mutable_unchecked<2>();
  auto x = extras.mutable_unchecked<2>();
  auto p = pixels.mutable_unchecked<1>();
  auto o = holes.mutable_unchecked<1>();
  auto f = failures.mutable_unchecked<1>();
  auto z = sizes.mutable_unchecked<2>();
  for (py::ssize_t r = 0; r < n; ++r) {
    const PairRow& row = rows[static_cast<size_t>(r)];
    const bool scored = row.reached && row.failure == PairFailure::None;
    f(r) = row.reached ? static_cast<int8_t>(row.failure) : int8_t{-1};
    p(r) = scored ? static_cast<int64_t>(row.pixels) : 0;
    o(r) = scored ? static_cast<int64_t>(row.predictionHoles) : 0;
    for (int i = 0; i < kMetricCount; ++i)
      t(r, i) = scored ? row.errors[static_cast<size_t>(i)] : NAN;
    const ExtraMetrics e = scored ? row.extra : ExtraMetrics{NAN, NAN, NAN, NAN, NAN};
    x(r, 0) = e.delta1;
    x(r, 1) = e.delta2;
    x(r, 2) = e.delta3;
    x(r, 3) = e.log10Mae;
    x(r, 4) = e.sqRel;
    z(r, 0) = row.width;
    z(r, 1) = row.height;
    reasons.append(py::bytes(row.reason));
  }
  py::dict out;
  out["table"] = table;
  out["extra"] = extras;
  out["pixels"] = pixels;
  out["prediction_holes"] = holes;
  out["failure"] = failures;
  out["size"] = sizes;
  out["reasons"] = reasons;
  return out;
}

// Scores the pairs of two equally long lists of paths (bytes) in their order: the rows of
// rowsDict. `progress`, None or a callable(done, total), and a pending signal (Ctrl-C) cancel the
// scoring by raising (see runInterruptibly).
py::dict scorePairsNative(const std::vector<std::string>& groundTruthPaths,
                          const std::vector<std::string>& predictionPaths, bool stopAtFirstFailure,
                          unsigned workers, const py::object& progress,
                          std::optional<float> minDepth, std::optional<float> maxDepth,
                          const CropFractions& crop, double profileBinWidth) {
  refuseNul(groundTruthPaths, "ground-truth");
  refuseNul(predictionPaths, "prediction");
  if (groundTruthPaths.size() != predictionPaths.size())
    throw py::value_error("lists of " + std::to_string(groundTruthPaths.size()) + " and " +
                          std::to_string(predictionPaths.size()) + " paths");
  std::vector<PairRow> rows;
  std::optional<ErrorProfile> profile;
  runInterruptibly(
      [&](RunControl& control) {
        EvaluationOptions options;
        options.stopAtFirstFailure = stopAtFirstFailure;
        options.workers = workers;
        options.protocol = protocolOf(minDepth, maxDepth, crop);
        options.profileBinWidth = profileBinWidth;
        options.progress = [&control](size_t done, size_t total) {
          return control.report(done, total);
        };
        if (!scorePairs(groundTruthPaths, predictionPaths, options, rows, &profile))
          throw std::runtime_error("cancelled");  // unreachable: a cancel is raised as it came
      },
      progress);
  py::dict out = rowsDict(rows);
  out["profile"] = profile ? py::object(profileDict(*profile)) : py::none();
  return out;
}

// The mean, min and max rows of the nine over a (N, 9) float32 table, as the command line's
// statistics file computes them (float sums in row order): (3, 9) float32.
py::array_t<float> statisticsNative(
    const py::array_t<float, py::array::c_style | py::array::forcecast>& table) {
  if (table.ndim() != 2 || table.shape(1) != kMetricCount)
    throw py::value_error("a table of shape " + shapeText(table));
  ErrorTable rows(static_cast<size_t>(table.shape(0)));
  static_assert(kMetricCount == 9, "one cell for each metric below");
  for (size_t r = 0; r < rows.size(); ++r) {
    const float* c = table.data() + r * kMetricCount;
    rows[r] = ErrorVector{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8]};
  }
  py::array_t<float> stats({static_cast<py::ssize_t>(3), static_cast<py::ssize_t>(kMetricCount)});
  auto out = stats.mutable_unchecked<2>();
  {
    py::gil_scoped_release release;
    for (int i = 0; i < kMetricCount; ++i) {
      out(0, i) = statMean(rows, i);
      out(1, i) = statMin(rows, i);
      out(2, i) = statMax(rows, i);
    }
  }
  return stats;
}

// The check's file headers as rows of kFileColumns: problem, errno, width, height, bit depth,
// colour type, bytes read; the reasons (bytes: they may hold a path) by row, where there is one.
constexpr py::ssize_t kFileColumns = 7;

void fileRow(const FileCheck& f, int64_t* row) {
  row[0] = static_cast<int64_t>(f.problem);
  row[1] = f.error;
  row[2] = f.width;
  row[3] = f.height;
  row[4] = f.bitDepth;
  row[5] = f.colourType;
  row[6] = static_cast<int64_t>(f.size);
}

// The pair numbers as rows of float64, in the order the package names them.
constexpr py::ssize_t kPairColumns = 29;

void pairRow(const PairStatistics& s, double* row) {
  const double values[kPairColumns] = {s.measured ? 1.0 : 0.0,
                                       s.groundTruthHasDepth ? 1.0 : 0.0,
                                       static_cast<double>(s.pixels),
                                       static_cast<double>(s.groundTruthValid),
                                       static_cast<double>(s.predictionValid),
                                       static_cast<double>(s.sampled),
                                       s.copied ? 1.0 : 0.0,
                                       s.ratio,
                                       s.fit,
                                       s.mirroredFit,
                                       s.upsideDownFit,
                                       s.turnedFit,
                                       s.byteSwappedFit,
                                       s.logCorrelation,
                                       s.groundTruthNear,
                                       s.groundTruthFar,
                                       s.predictionNear,
                                       s.predictionFar,
                                       s.clockwiseFit,
                                       s.anticlockwiseFit,
                                       s.transposedFit,
                                       s.antiTransposedFit,
                                       s.inverseFit,
                                       s.shiftFit,
                                       static_cast<double>(s.shiftRight),
                                       static_cast<double>(s.shiftDown),
                                       static_cast<double>(s.predictionValues),
                                       static_cast<double>(s.groundTruthValues),
                                       s.edgeFit};
  std::copy(values, values + kPairColumns, row);
}

py::dict checkDict(const DirectoryCheck& run);

// Everything grendlock.check judges, as arrays. Paths and names are bytes both ways, so that a
// name in no encoding passes. Ctrl-C and an exception of `progress` cancel the check by raising.
py::dict checkDirectoriesNative(const std::string& groundTruthDir, const std::string& predictionDir,
                                unsigned workers, const py::object& progress) {
  refuseNul(groundTruthDir, "ground-truth directory");
  refuseNul(predictionDir, "prediction directory");
  DirectoryCheck run;
  runInterruptibly(
      [&](RunControl& control) {
        EvaluationOptions options;
        options.workers = workers;
        options.progress = [&control](size_t done, size_t total) {
          return control.report(done, total);
        };
        checkDirectories(groundTruthDir, predictionDir, options, run);
      },
      progress);
  return checkDict(run);
}

py::dict checkDict(const DirectoryCheck& run) {
  py::dict out;
  out["failure"] = directoryFailureKind(run.failure);
  out["listing_error"] = run.listingError;
  out["ground_truth_files"] = bytesList(run.groundTruthFiles);
  out["prediction_files"] = bytesList(run.predictionFiles);
  const auto pairs = static_cast<py::ssize_t>(run.pairs.size());
  const auto unpaired = static_cast<py::ssize_t>(run.unpaired.size());
  py::array_t<int64_t> files({2 * pairs + unpaired, kFileColumns});
  py::array_t<double> numbers({pairs, kPairColumns});
  py::array_t<float> thumbnails(
      {pairs, py::ssize_t{2}, py::ssize_t{kThumbnailHeight}, py::ssize_t{kThumbnailWidth}});
  py::dict reasons;
  int64_t* fileRows = files.mutable_data();
  float* cells = thumbnails.mutable_data();
  const auto note = [&](const FileCheck& f, py::ssize_t row) {
    fileRow(f, fileRows + row * kFileColumns);
    if (!f.reason.empty()) reasons[py::int_(row)] = py::bytes(f.reason);
  };
  for (py::ssize_t k = 0; k < pairs; ++k) {
    const PairCheck& pair = run.pairs[static_cast<size_t>(k)];
    note(pair.groundTruth, 2 * k);
    note(pair.prediction, 2 * k + 1);
    pairRow(pair.statistics, numbers.mutable_data() + k * kPairColumns);
    float* at = cells + k * 2 * kThumbnailCells;
    std::copy(pair.statistics.groundTruthThumbnail.begin(),
              pair.statistics.groundTruthThumbnail.end(), at);
    std::copy(pair.statistics.predictionThumbnail.begin(),
              pair.statistics.predictionThumbnail.end(), at + kThumbnailCells);
  }
  for (py::ssize_t k = 0; k < unpaired; ++k)
    note(run.unpaired[static_cast<size_t>(k)], 2 * pairs + k);
  out["files"] = files;
  out["reasons"] = reasons;
  out["pairs"] = numbers;
  out["thumbnails"] = thumbnails;
  return out;
}

// grendlock.check's arrays and score_pairs' rows (every pair, with the profile of
// profile_bin_width above 0) from one reading of the files, with the pairing as pair_directories
// gives it: "check" and "rows" are None when the directories don't pair. Cancelled as check is.
py::dict checkAndScoreNative(const std::string& groundTruthDir, const std::string& predictionDir,
                             unsigned workers, const py::object& progress, double profileBinWidth) {
  refuseNul(groundTruthDir, "ground-truth directory");
  refuseNul(predictionDir, "prediction directory");
  DirectoryPairs pairs;
  DirectoryCheck run;
  std::vector<PairRow> rows;
  std::optional<ErrorProfile> profile;
  std::vector<std::string> groundTruthIgnored, predictionIgnored;
  runInterruptibly(
      [&](RunControl& control) {
        EvaluationOptions options;
        options.workers = workers;
        options.profileBinWidth = profileBinWidth;
        options.progress = [&control](size_t done, size_t total) {
          return control.report(done, total);
        };
        groundTruthIgnored = ignoredNames(groundTruthDir);
        predictionIgnored = ignoredNames(predictionDir);
        if (!checkAndScoreDirectories(groundTruthDir, predictionDir, options, pairs, run, rows,
                                      &profile))
          throw std::runtime_error("cancelled");  // unreachable: a cancel is raised as it came
      },
      progress);
  py::dict out;
  out["pairing"] = pairingDict(pairs, groundTruthIgnored, predictionIgnored);
  const bool paired = pairs.failure == DirectoryFailure::None;
  out["check"] = paired ? py::object(checkDict(run)) : py::none();
  py::object scored = py::none();
  if (paired) {
    py::dict r = rowsDict(rows);
    r["profile"] = profile ? py::object(profileDict(*profile)) : py::none();
    scored = r;
  }
  out["rows"] = scored;
  return out;
}

// The core's rule for the debris of killed writers, in the directory `dirFd` is open on: the
// package's writer names its temporaries as the core does, so that either clears the other's.
int removeStaleTemporariesNative(int dirFd) {
  int removed;
  int error;
  {
    py::gil_scoped_release released;
    removed = removeStaleTemporaries(Directory::duplicate(dirFd));
    error = errno;
  }
  if (removed < 0) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  return removed;
}

// A new temporary in the directory `dirFd` is open on, held as the core holds its own while
// it lives: its descriptor (write-only; the lock goes with its last duplicate) and its name.
py::tuple createTemporaryNative(int dirFd) {
  std::string name;
  int fd;
  int error;
  {
    py::gil_scoped_release released;
    fd = createTemporary(Directory::duplicate(dirFd), name);
    error = errno;
  }
  if (fd < 0) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  return py::make_tuple(fd, name);
}

std::vector<int> heldSignalNumbers() {
  const sigset_t held = heldSignals();
  std::vector<int> numbers;
  for (int signal = 1; signal < NSIG; ++signal)
    if (sigismember(&held, signal) == 1) numbers.push_back(signal);
  return numbers;
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The C++ core of grendlock; use the grendlock package, not this module.";
  py::register_exception<DepthError>(m, "Error", PyExc_ValueError);
  m.attr("metric_names") =
      py::cast(std::vector<std::string>(kMetricNames, kMetricNames + kMetricCount));
  m.attr("extra_metric_names") =
      py::cast(std::vector<std::string>(kExtraMetricNames, kExtraMetricNames + kExtraMetricCount));
#ifdef GRENDLOCK_VERSION
  m.attr("version") = GRENDLOCK_VERSION;
#endif
  m.def("load", &load, py::arg("path"));
  m.def("fill_holes", &fillHoles, py::arg("depth"), py::arg("mask"));
  py::dict crops;
  crops["garg"] = cropTuple(kGargCrop);
  crops["eigen"] = cropTuple(kEigenCrop);
  m.attr("crops") = crops;
  m.def("metrics", &pairMetrics, py::arg("gt"), py::arg("gt_mask"), py::arg("pred"),
        py::arg("pred_mask"), py::arg("quantize"), py::arg("extra"),
        py::arg("min_depth") = py::none(), py::arg("max_depth") = py::none(),
        py::arg("crop") = py::none());
  m.def("metrics_batch", &batchMetrics, py::arg("gt"), py::arg("gt_mask"), py::arg("pred"),
        py::arg("pred_mask"), py::arg("quantize"), py::arg("extra"), py::arg("workers"),
        py::arg("min_depth") = py::none(), py::arg("max_depth") = py::none(),
        py::arg("crop") = py::none());
  m.def("pair_directories", &pairDirectoriesNative, py::arg("gt_dir"), py::arg("pred_dir"));
  m.def("ignored_names", &ignoredNamesNative, py::arg("dir"));
  m.def("score_pairs", &scorePairsNative, py::arg("gt_paths"), py::arg("pred_paths"),
        py::arg("stop_at_first_failure"), py::arg("workers"), py::arg("progress"),
        py::arg("min_depth") = py::none(), py::arg("max_depth") = py::none(),
        py::arg("crop") = py::none(), py::arg("profile_bin_width") = 0.0);
  py::tuple pairFailures(static_cast<size_t>(PairFailure::OutOfMemory) + 1);
  for (size_t k = 0; k < pairFailures.size(); ++k)
    pairFailures[k] = failureKind(static_cast<PairFailure>(k));
  m.attr("pair_failures") = pairFailures;
  m.def("statistics", &statisticsNative, py::arg("table"));
  m.def("color_image", &colorImage, py::arg("depth"), py::arg("scale"));
  m.def("error_image", &errorImage, py::arg("gt"), py::arg("pred"));
  m.def("pair_pictures", &pairPictures, py::arg("paths"), py::arg("workers"));
  m.def("png_uri", &pngUri, py::arg("pixels"));
  m.def("ramp_picture", &rampPictureNative, py::arg("values"), py::arg("top"), py::arg("knots"),
        py::arg("colours"), py::arg("slopes"));
  m.def("png_names", &pngNames, py::arg("dir"));
  m.def("remove_stale_temporaries", &removeStaleTemporariesNative, py::arg("dir_fd"));
  m.def("create_temporary", &createTemporaryNative, py::arg("dir_fd"));
  m.attr("held_signals") = heldSignalNumbers();
  m.attr("temporary_attempts") = kTemporaryAttempts;
  m.def("check", &checkDirectoriesNative, py::arg("gt_dir"), py::arg("pred_dir"),
        py::arg("workers"), py::arg("progress"));
  m.def("check_and_score", &checkAndScoreNative, py::arg("gt_dir"), py::arg("pred_dir"),
        py::arg("workers"), py::arg("progress"), py::arg("profile_bin_width") = 0.0);
}
