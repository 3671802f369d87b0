// The binding of the evaluation of files: the pairing of two directories and the pairs' rows.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "depth_image.h"
#include "directory_evaluation.h"
#include "error_profile.h"
#include "evaluation.h"
#include "interruptible.h"
#include "pairing.h"

using namespace grendlock;

namespace binding {

namespace {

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

// Scores the pairs of two equally long lists of paths (bytes) in their order: the rows of
// rowsDict. `progress`, None or a callable(done, total), and a pending signal (Ctrl-C) cancel the
// scoring by raising (see runInterruptibly).
py::dict scorePairsNative(const std::vector<std::string>& groundTruthPaths,
                          const std::vector<std::string>& predictionPaths, bool stopAtFirstFailure,
                          unsigned workers, const py::object& progress,
                          std::optional<float> minDepth, std::optional<float> maxDepth,
                          const CropFractions& crop, double profileBinWidth, PairBuffers* buffers) {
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
        options.buffers = buffers;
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

}  // namespace

void bindEvaluation(py::module_& m) {
  m.def("pair_directories", &pairDirectoriesNative, py::arg("gt_dir"), py::arg("pred_dir"));
  m.def("ignored_names", &ignoredNamesNative, py::arg("dir"));
  // Held by a caller that runs score_pairs again and again on one thread (a Dask worker's), so
  // that each run's first pairs find buffers of their size: kept at most `keep` of each kind.
  py::class_<PairBuffers>(m, "PairBuffers").def(py::init<size_t>(), py::arg("keep"));
  m.def("score_pairs", &scorePairsNative, py::arg("gt_paths"), py::arg("pred_paths"),
        py::arg("stop_at_first_failure"), py::arg("workers"), py::arg("progress"),
        py::arg("min_depth") = py::none(), py::arg("max_depth") = py::none(),
        py::arg("crop") = py::none(), py::arg("profile_bin_width") = 0.0,
        py::arg("buffers") = py::none());
  py::tuple pairFailures(static_cast<size_t>(PairFailure::OutOfMemory) + 1);
  for (size_t k = 0; k < pairFailures.size(); ++k)
    pairFailures[k] = failureKind(static_cast<PairFailure>(k));
  m.attr("pair_failures") = pairFailures;
  m.attr("size_columns") = columnNames<SizeColumns>();
}

}  // namespace binding
