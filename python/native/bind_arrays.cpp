// The binding of arrays in memory: loading, filling, the metrics of a pair and of a batch,
// statistics.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "array_conversion.h"
#include "array_metrics.h"
#include "bindings.h"
#include "convert.h"
#include "depth_image.h"
#include "extra_metrics.h"
#include "metrics.h"
#include "png_input.h"
#include "protocol.h"

using namespace grendlock;

namespace binding {

namespace {

// What the guards of the package read from a pair's conversions (exported as count_columns):
// whether the ground truth has a hole (-1 not looked for), its depths above the 16-bit grid, the
// pixels, the prediction's holes, masked pixels, negative values, rounded depths at scored pixels
// and those above the grid.
struct CountColumns {
  using Row = ArrayPairScore;
  template <class Visit>
  static void each(const Row& s, Visit&& visit) {
    visit("ground_truth_hole", s.groundTruthHasHole ? (*s.groundTruthHasHole ? 1 : 0) : -1);
    visit("ground_truth_above_grid", s.groundTruth.aboveGrid);
    visit("pixels", s.prediction.pixels);
    visit("prediction_holes", s.prediction.holes);
    visit("masked", s.prediction.masked);
    visit("negative", s.prediction.negative);
    visit("scored_depths", s.prediction.quantizedDepths);
    visit("above_grid", s.prediction.aboveGrid);
  }
};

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
      reason = e.reason();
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
  std::vector<int64_t> counts(columnCount<CountColumns>());
  fillRow<CountColumns>(score, counts.data());
  py::tuple countTuple(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) countTuple[i] = counts[i];
  if (!withExtra) return py::make_tuple(nine, py::none(), countTuple);
  double extras[kExtraMetricCount];
  extraRow(score.extra, extras);
  py::tuple extraTuple(kExtraMetricCount);
  for (int i = 0; i < kExtraMetricCount; ++i) extraTuple[i] = extras[i];
  return py::make_tuple(nine, extraTuple, countTuple);
}

// Every item costs the core two views and a score (its nine held in it) and the result a row
// of each table, whatever its pixels: a zero-strided view may claim any number of items. A batch
// whose bookkeeping alone exceeds the machine's memory is refused up front, as no allocation of
// it could succeed.
void checkBatchLength(const py::array& array, py::ssize_t items) {
  const uint64_t kItemBytes = 2 * sizeof(StridedArray) + sizeof(ArrayPairScore) +
                              kMetricCount * sizeof(float) + kExtraMetricCount * sizeof(double) +
                              columnCount<CountColumns>() * sizeof(int64_t);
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
  py::array_t<int64_t> counts({items, static_cast<py::ssize_t>(columnCount<CountColumns>())});
  py::list failed;
  auto t = table.mutable_unchecked<2>();
  for (py::ssize_t b = 0; b < items; ++b) {
    const ArrayPairScore& score = scores[static_cast<size_t>(b)];
    if (score.failure == MetricsFailure::WrongSize) throw py::value_error("sizes differ");
    if (score.failure == MetricsFailure::NoValidGroundTruth) failed.append(b);
    for (int i = 0; i < kMetricCount; ++i)
      t(b, i) = score.failure != MetricsFailure::None ? NAN : score.errors[static_cast<size_t>(i)];
    fillRow<CountColumns>(score, counts.mutable_data(b, 0));
  }
  py::dict out;
  out["table"] = table;
  out["counts"] = counts;
  out["failed"] = failed;
  out["extra"] = py::none();
  if (withExtra) {
    py::array_t<double> extras({items, static_cast<py::ssize_t>(kExtraMetricCount)});
    for (py::ssize_t b = 0; b < items; ++b)
      extraRow(scores[static_cast<size_t>(b)].extra, extras.mutable_data(b, 0));
    out["extra"] = extras;
  }
  return out;
}

// The rows of statistics' table (exported as statistics_rows).
struct Statistic {
  const char* name;
  float (*of)(const ErrorTable& table, int metric);
};
constexpr Statistic kStatistics[] = {{"mean", statMean}, {"min", statMin}, {"max", statMax}};
constexpr py::ssize_t kStatisticCount = sizeof kStatistics / sizeof kStatistics[0];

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
  py::array_t<float> stats({kStatisticCount, static_cast<py::ssize_t>(kMetricCount)});
  auto out = stats.mutable_unchecked<2>();
  {
    py::gil_scoped_release release;
    for (py::ssize_t s = 0; s < kStatisticCount; ++s)
      for (int i = 0; i < kMetricCount; ++i) out(s, i) = kStatistics[s].of(rows, i);
  }
  return stats;
}

}  // namespace

void bindArrays(py::module_& m) {
  m.attr("metric_names") =
      py::cast(std::vector<std::string>(kMetricNames, kMetricNames + kMetricCount));
  m.attr("extra_metric_names") =
      py::cast(std::vector<std::string>(kExtraMetricNames, kExtraMetricNames + kExtraMetricCount));
  py::dict crops;
  crops["garg"] = cropTuple(kGargCrop);
  crops["eigen"] = cropTuple(kEigenCrop);
  m.attr("crops") = crops;
  m.def("load", &load, py::arg("path"));
  m.def("fill_holes", &fillHoles, py::arg("depth"), py::arg("mask"));
  m.def("metrics", &pairMetrics, py::arg("gt"), py::arg("gt_mask"), py::arg("pred"),
        py::arg("pred_mask"), py::arg("quantize"), py::arg("extra"),
        py::arg("min_depth") = py::none(), py::arg("max_depth") = py::none(),
        py::arg("crop") = py::none());
  m.def("metrics_batch", &batchMetrics, py::arg("gt"), py::arg("gt_mask"), py::arg("pred"),
        py::arg("pred_mask"), py::arg("quantize"), py::arg("extra"), py::arg("workers"),
        py::arg("min_depth") = py::none(), py::arg("max_depth") = py::none(),
        py::arg("crop") = py::none());
  m.def("statistics", &statisticsNative, py::arg("table"));
  m.attr("count_columns") = columnNames<CountColumns>();
  py::tuple statistics(kStatisticCount);
  for (py::ssize_t s = 0; s < kStatisticCount; ++s) statistics[s] = kStatistics[s].name;
  m.attr("statistics_rows") = statistics;
}

}  // namespace binding
