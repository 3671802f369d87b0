// The native half of the grendlock Python package: numpy arrays in and out of the C++ core, with
// the interpreter lock released while the core works. The checks a user reads about (shapes,
// dtypes) are made in Python; this side trusts them and converts.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "depth_buffer.h"
#include "depth_image.h"
#include "directory_check.h"
#include "directory_evaluation.h"
#include "extra_metrics.h"
#include "metrics.h"
#include "simd.h"

namespace py = pybind11;

namespace {

// A PNG that can't be read, a ground truth without depth: raised as grendlock.Error.
struct DepthError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An image of the given size whose buffer is allocated and left for the caller to fill.
DepthImage uninitialisedImage(int32_t width, int32_t height) {
  DepthImage image(0, 0, 0.0f);
  image.data = allocateDepths(static_cast<size_t>(width) * static_cast<size_t>(height));
  image.width = width;
  image.height = height;
  return image;
}

// Hands the image's buffer to a float32 array, without a copy.
py::array_t<float> toArray(DepthImage&& image) {
  float* data = image.data;
  const py::ssize_t h = image.height, w = image.width;
  image.data = nullptr;
  image.width = image.height = 0;
  // An empty image may own no buffer, which a capsule can't hold.
  if (data == nullptr) return py::array_t<float>({h, w});
  py::capsule owner(data, [](void* p) { std::free(p); });
  return py::array_t<float>(
      {h, w},
      {w * static_cast<py::ssize_t>(sizeof(float)), static_cast<py::ssize_t>(sizeof(float))}, data,
      owner);
}

// The loader's conversion of a 16-bit sample.
inline float sampleDepth(uint32_t s) {
  return s == 0 ? -1.0f : static_cast<float>(s) * 0.00390625f;
}

// A float depth as the core takes it: not finite or not above 0 is the hole -1.
inline float floatDepth(float f) { return (f > 0.0f && f < INFINITY) ? f : -1.0f; }

// The sample a PNG writer stores for a depth: depth x 256 rounded half to even (numpy's rint),
// kept within 1 to 65535; 0 for a depth that isn't finite or above 0.
inline uint32_t quantizedSample(double d) {
  if (!(d > 0.0 && d < INFINITY)) return 0;
  const double s = std::nearbyint(d * 256.0);
  return s < 1.0 ? 1u : s > 65535.0 ? 65535u : static_cast<uint32_t>(s);
}

// Converts a row of `count` elements `stride` bytes apart into depths.
template <typename T>
void convertRow(const char* in, py::ssize_t stride, size_t count, bool quantize, float* out) {
  if constexpr (std::is_same_v<T, uint16_t>) {
    for (size_t u = 0; u < count; ++u)
      out[u] = sampleDepth(*reinterpret_cast<const uint16_t*>(in + u * stride));
  } else {
    if (quantize) {
      for (size_t u = 0; u < count; ++u)
        out[u] = sampleDepth(
            quantizedSample(static_cast<double>(*reinterpret_cast<const T*>(in + u * stride))));
      return;
    }
    size_t u = 0;
#ifdef GRENDLOCK_SSE2
    if constexpr (std::is_same_v<T, float>) {
      if (stride == sizeof(float)) {
        const float* f = reinterpret_cast<const float*>(in);
        const __m128 zero = _mm_setzero_ps(), inf = _mm_set1_ps(INFINITY);
        const __m128 hole = _mm_set1_ps(-1.0f);
        const auto convert4 = [&](size_t at) {
          const __m128 x = _mm_loadu_ps(f + at);
          const __m128 valid = _mm_and_ps(_mm_cmpgt_ps(x, zero), _mm_cmplt_ps(x, inf));
          _mm_storeu_ps(out + at, _mm_or_ps(_mm_and_ps(valid, x), _mm_andnot_ps(valid, hole)));
        };
        for (; u + 16 <= count; u += 16) {  // four independent steps keep the loads in flight
          convert4(u);
          convert4(u + 4);
          convert4(u + 8);
          convert4(u + 12);
        }
        for (; u + 4 <= count; u += 4) convert4(u);
      }
    }
#endif
    for (; u < count; ++u)
      out[u] = floatDepth(static_cast<float>(*reinterpret_cast<const T*>(in + u * stride)));
  }
}

template <typename T>
void convertInto(const py::array& array, bool quantize, float* out) {
  const auto* base = static_cast<const char*>(array.data());
  const size_t h = static_cast<size_t>(array.shape(0)), w = static_cast<size_t>(array.shape(1));
  const py::ssize_t rowStride = array.strides(0), stride = array.strides(1);
  for (size_t v = 0; v < h; ++v)
    convertRow<T>(base + v * rowStride, stride, w, quantize, out + v * w);
}

// The array (2-D, uint16, float32 or float64, checked by the caller) as a depth image.
DepthImage convert(const py::array& array, bool quantize) {
  const auto h = static_cast<int32_t>(array.shape(0)), w = static_cast<int32_t>(array.shape(1));
  DepthImage image = uninitialisedImage(w, h);
  const char kind = array.dtype().kind();
  if (kind == 'u')
    convertInto<uint16_t>(array, quantize, image.data);
  else if (array.itemsize() == 4)
    convertInto<float>(array, quantize, image.data);
  else
    convertInto<double>(array, quantize, image.data);
  return image;
}

// The array (as convert takes it) converted and hole-filled in one pass over its rows, without
// touching a Python object: callable with the GIL released, while the caller holds the array.
DepthImage filledConversion(const py::array& array, bool quantize) {
  const auto h = static_cast<int32_t>(array.shape(0)), w = static_cast<int32_t>(array.shape(1));
  const auto* base = static_cast<const char*>(array.data());
  const py::ssize_t rowStride = array.strides(0), stride = array.strides(1);
  const char kind = array.dtype().kind();
  const py::ssize_t itemSize = array.itemsize();
  py::gil_scoped_release release;
  const auto width = static_cast<size_t>(w);
  return DepthImage::filledFrom(w, h, [&](size_t v, float* row) {
    const char* in = base + static_cast<py::ssize_t>(v) * rowStride;
    if (kind == 'u')
      convertRow<uint16_t>(in, stride, width, quantize, row);
    else if (itemSize == 4)
      convertRow<float>(in, stride, width, quantize, row);
    else
      convertRow<double>(in, stride, width, quantize, row);
  });
}

// A ground truth of float32 depths in row-major order is scored in place, with the package's
// rule for which of its values are depths.
bool scorableInPlace(const py::array& array, bool quantize) {
  return !quantize && array.dtype().kind() == 'f' && array.itemsize() == 4 &&
         (array.flags() & py::array::c_style);
}

// A DepthImage over a buffer it does not own, for the read-only ground truth: handed back before
// the image is destroyed.
class BorrowedImage {
 public:
  BorrowedImage(const float* data, int32_t width, int32_t height) : image_(0, 0, 0.0f) {
    image_.data = const_cast<float*>(data);  // read only: the metrics take a const image
    image_.width = width;
    image_.height = height;
  }
  BorrowedImage(const BorrowedImage&) = delete;
  BorrowedImage& operator=(const BorrowedImage&) = delete;
  ~BorrowedImage() { image_.data = nullptr; }
  const DepthImage& get() const { return image_; }

 private:
  DepthImage image_;
};

py::array_t<float> load(const std::string& path) {
  int error = 0;
  std::string reason;
  bool openFailure = false;
  std::optional<DepthImage> image;
  {
    py::gil_scoped_release release;
    try {
      image.emplace(path);
    } catch (const png::std_error& e) {
      error = errno;
      openFailure = true;
      reason = e.what();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  if (openFailure) {
    if (error != 0) {
      errno = error;
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
      throw py::error_already_set();
    }
    throw std::runtime_error(reason);  // unreachable: an open failure sets errno
  }
  if (!image) {
    // The decoder's texts mostly begin with the path already; say it once.
    if (reason.compare(0, path.size(), path) != 0) reason = path + ": " + reason;
    throw DepthError(reason);
  }
  return toArray(std::move(*image));
}

py::array_t<float> fillHoles(const py::array& depth) {
  return toArray(filledConversion(depth, false));
}

// The nine (float32) and the five extra (double) metrics of one pair.
py::tuple pairMetrics(const py::array& groundTruth, const py::array& prediction, bool quantize,
                      bool withExtra) {
  const auto h = static_cast<int32_t>(groundTruth.shape(0));
  const auto w = static_cast<int32_t>(groundTruth.shape(1));
  std::optional<DepthImage> converted;
  std::optional<BorrowedImage> borrowed;
  if (scorableInPlace(groundTruth, quantize))
    borrowed.emplace(static_cast<const float*>(groundTruth.data()), w, h);
  else
    converted.emplace(convert(groundTruth, quantize));
  const DepthImage& gt = borrowed ? borrowed->get() : *converted;
  // The one copy: the prediction's, which the filling works on.
  const DepthImage interpolated = filledConversion(prediction, quantize);
  ErrorVector errors;
  ExtraMetrics extra;
  MetricsFailure failure;
  {
    py::gil_scoped_release release;
    failure = computeMetrics(gt, interpolated, errors, withExtra ? &extra : nullptr,
                             borrowed ? ScoredDepths::PositiveFinite : ScoredDepths::NonNegative);
  }
  if (failure == MetricsFailure::WrongSize) throw py::value_error("sizes differ");
  if (failure == MetricsFailure::NoValidGroundTruth)
    throw py::value_error("the ground truth has no valid depth");
  py::tuple nine(kMetricCount);
  for (int i = 0; i < kMetricCount; ++i) nine[i] = static_cast<double>(errors[i]);
  if (!withExtra) return py::make_tuple(nine, py::none());
  return py::make_tuple(
      nine, py::make_tuple(extra.delta1, extra.delta2, extra.delta3, extra.log10Mae, extra.sqRel));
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

// Everything the Python Evaluation is built from, as plain objects and arrays.
// `progress`, None or a callable(done, total), is called with the interpreter lock held; it and
// a pending signal (Ctrl-C) cancel the evaluation by raising.
py::dict evaluateDirectoriesNative(const std::string& groundTruthDir,
                                   const std::string& predictionDir, bool stopAtFirstFailure,
                                   unsigned workers, const py::object& progress) {
  DirectoryEvaluation run;
  std::vector<float> stats;  // mean, min and max rows of the nine
  EvaluationOptions options;
  options.stopAtFirstFailure = stopAtFirstFailure;
  options.workers = workers;
  std::optional<py::error_already_set> raised;
  if (workers > 1 || !progress.is_none()) {
    options.progress = [&](size_t done, size_t total) {
      py::gil_scoped_acquire acquire;
      try {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (!progress.is_none()) progress(done, total);
        return true;
      } catch (py::error_already_set& e) {
        raised.emplace(std::move(e));
        return false;
      }
    };
  }
  {
    py::gil_scoped_release release;
    evaluateDirectories(groundTruthDir, predictionDir, options, run);
    for (int i = 0; i < kMetricCount; ++i) stats.push_back(statMean(run.table, i));
    for (int i = 0; i < kMetricCount; ++i) stats.push_back(statMin(run.table, i));
    for (int i = 0; i < kMetricCount; ++i) stats.push_back(statMax(run.table, i));
  }
  if (raised) throw std::move(*raised);
  const auto rows = static_cast<py::ssize_t>(run.table.size());
  py::array_t<float> table({rows, static_cast<py::ssize_t>(kMetricCount)});
  py::array_t<double> extras({rows, static_cast<py::ssize_t>(kExtraMetricCount)});
  auto t = table.mutable_unchecked<2>();
  auto x = extras.mutable_unchecked<2>();
  for (py::ssize_t r = 0; r < rows; ++r) {
    for (int i = 0; i < kMetricCount; ++i) t(r, i) = run.table[r][i];
    const ExtraMetrics& e = run.extras[r];
    x(r, 0) = e.delta1;
    x(r, 1) = e.delta2;
    x(r, 2) = e.delta3;
    x(r, 3) = e.log10Mae;
    x(r, 4) = e.sqRel;
  }
  py::array_t<float> statArray(
      {static_cast<py::ssize_t>(3), static_cast<py::ssize_t>(kMetricCount)});
  std::memcpy(statArray.mutable_data(), stats.data(), stats.size() * sizeof(float));
  py::list failed;
  for (const FailedPair& f : run.failed)
    failed.append(py::make_tuple(f.index, failureKind(f.failure), f.reason, f.width, f.height));
  py::dict out;
  out["failure"] = directoryFailureKind(run.failure);
  out["listing_error"] = run.listingError;
  out["ground_truth_count"] = run.groundTruthCount;
  out["prediction_count"] = run.predictionCount;
  out["names"] = run.names;
  out["ground_truth_files"] = run.groundTruthFiles;
  out["prediction_files"] = run.predictionFiles;
  out["table"] = table;
  out["extra"] = extras;
  out["scored"] = run.scored;
  out["stats"] = statArray;
  out["failed"] = failed;
  return out;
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
constexpr py::ssize_t kPairColumns = 18;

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
                                       s.predictionFar};
  std::copy(values, values + kPairColumns, row);
}

py::list byteNames(const std::vector<std::string>& names) {
  py::list out;
  for (const std::string& name : names) out.append(py::bytes(name));
  return out;
}

// Everything grendlock.check judges, as arrays. Paths and names are bytes both ways, so that a
// name in no encoding passes. Ctrl-C and an exception of `progress` cancel the check by raising.
py::dict checkDirectoriesNative(const std::string& groundTruthDir, const std::string& predictionDir,
                                unsigned workers, const py::object& progress) {
  DirectoryCheck run;
  EvaluationOptions options;
  options.workers = workers;
  std::optional<py::error_already_set> raised;
  // Always set, so that a pending Ctrl-C is seen whatever the number of workers.
  options.progress = [&](size_t done, size_t total) {
    py::gil_scoped_acquire acquire;
    try {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (!progress.is_none()) progress(done, total);
      return true;
    } catch (py::error_already_set& e) {
      raised.emplace(std::move(e));
      return false;
    }
  };
  {
    py::gil_scoped_release release;
    checkDirectories(groundTruthDir, predictionDir, options, run);
  }
  if (raised) throw std::move(*raised);
  py::dict out;
  out["failure"] = directoryFailureKind(run.failure);
  out["listing_error"] = run.listingError;
  out["ground_truth_files"] = byteNames(run.groundTruthFiles);
  out["prediction_files"] = byteNames(run.predictionFiles);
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
  m.def("fill_holes", &fillHoles, py::arg("depth"));
  m.def("metrics", &pairMetrics, py::arg("gt"), py::arg("pred"), py::arg("quantize"),
        py::arg("extra"));
  m.def("evaluate", &evaluateDirectoriesNative, py::arg("gt_dir"), py::arg("pred_dir"),
        py::arg("stop_at_first_failure"), py::arg("workers"), py::arg("progress"));
  m.def("check", &checkDirectoriesNative, py::arg("gt_dir"), py::arg("pred_dir"),
        py::arg("workers"), py::arg("progress"));
}
