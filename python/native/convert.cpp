// The binding's conversions (see convert.h).
#include "convert.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

using namespace grendlock;

namespace binding {

namespace {

ElementType elementType(const py::array& array) {
  const char kind = array.dtype().kind();
  if (kind == 'u' && array.itemsize() == 2) return ElementType::UInt16;
  if (kind == 'f' && array.itemsize() == 4) return ElementType::Float32;
  if (kind == 'f' && array.itemsize() == 8) return ElementType::Float64;
  throw py::value_error("an array of dtype " + py::str(array.dtype()).cast<std::string>() +
                        " can't be scored");
}

}  // namespace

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
// grendlock.Error with "path: reason" (`reason` without the path, as InputError::reason gives it).
[[noreturn]] void raiseLoadFailure(const std::string& path, int error, std::string reason) {
  if (error != 0) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
  reason = path + ": " + reason;
  // Raised here rather than translated: the text holds the path's bytes, which need not be UTF-8.
  const py::object type = py::module_::import("grendlock._native").attr("Error");
  PyErr_SetObject(type.ptr(), fsText(reason).ptr());
  throw py::error_already_set();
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
void extraRow(const ExtraMetrics& e, double* row) {
  static_assert(kExtraMetricCount == 5, "one cell for each extra below");
  row[0] = e.delta1;
  row[1] = e.delta2;
  row[2] = e.delta3;
  row[3] = e.log10Mae;
  row[4] = e.sqRel;
}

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
  py::array_t<int32_t> sizes({n, static_cast<py::ssize_t>(columnCount<SizeColumns>())});
  py::list reasons;
  auto t = table.mutable_unchecked<2>();
  auto p = pixels.mutable_unchecked<1>();
  auto o = holes.mutable_unchecked<1>();
  auto f = failures.mutable_unchecked<1>();
  for (py::ssize_t r = 0; r < n; ++r) {
    const PairRow& row = rows[static_cast<size_t>(r)];
    const bool scored = row.reached && row.failure == PairFailure::None;
    f(r) = row.reached ? static_cast<int8_t>(row.failure) : int8_t{-1};
    p(r) = scored ? static_cast<int64_t>(row.pixels) : 0;
    o(r) = scored ? static_cast<int64_t>(row.predictionHoles) : 0;
    for (int i = 0; i < kMetricCount; ++i)
      t(r, i) = scored ? row.errors[static_cast<size_t>(i)] : NAN;
    extraRow(scored ? row.extra : ExtraMetrics{NAN, NAN, NAN, NAN, NAN}, extras.mutable_data(r, 0));
    fillRow<SizeColumns>(row, sizes.mutable_data(r, 0));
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

}  // namespace binding
