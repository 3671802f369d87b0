// The binding of the pre-flight check: every file's header and every pair's numbers as arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "directory_check.h"
#include "directory_evaluation.h"
#include "error_profile.h"
#include "interruptible.h"
#include "pair_check.h"
#include "pairing.h"

using namespace grendlock;

namespace binding {

namespace {

// The check's file headers as rows (exported as file_columns): the problem (its position in
// file_problems), errno, width, height, bit depth, colour type and bytes read; the reasons
// (bytes: they may hold a path) by row, where there is one.
struct FileColumns {
  using Row = FileCheck;
  template <class Visit>
  static void each(const Row& f, Visit&& visit) {
    visit("problem", static_cast<int>(f.problem));
    visit("errno", f.error);
    visit("width", f.width);
    visit("height", f.height);
    visit("bit_depth", f.bitDepth);
    visit("colour_type", f.colourType);
    visit("size", f.size);
  }
};

const char* problemKind(FileProblem problem) {
  switch (problem) {
    case FileProblem::None:
      return "none";
    case FileProblem::Unopenable:
      return "unopenable";
    case FileProblem::NotRegular:
      return "not_regular";
    case FileProblem::NotPng:
      return "not_png";
    case FileProblem::CutHeader:
      return "cut_header";
    case FileProblem::NoHeader:
      return "no_header";
    case FileProblem::Undecodable:
      return "undecodable";
    case FileProblem::OutOfMemory:
      return "out_of_memory";
  }
  return "unknown";
}

// A pair's numbers as a row of float64 (exported as pair_columns); a flag is 1 or 0.
struct PairColumns {
  using Row = PairStatistics;
  template <class Visit>
  static void each(const Row& s, Visit&& visit) {
    visit("measured", s.measured);
    visit("ground_truth_has_depth", s.groundTruthHasDepth);
    visit("pixels", s.pixels);
    visit("ground_truth_valid", s.groundTruthValid);
    visit("prediction_valid", s.predictionValid);
    visit("sampled", s.sampled);
    visit("copied", s.copied);
    visit("ratio", s.ratio);
    visit("fit", s.fit);
    visit("mirrored_fit", s.mirroredFit);
    visit("upside_down_fit", s.upsideDownFit);
    visit("turned_fit", s.turnedFit);
    visit("byte_swapped_fit", s.byteSwappedFit);
    visit("log_correlation", s.logCorrelation);
    visit("ground_truth_near", s.groundTruthNear);
    visit("ground_truth_far", s.groundTruthFar);
    visit("prediction_near", s.predictionNear);
    visit("prediction_far", s.predictionFar);
    visit("clockwise_fit", s.clockwiseFit);
    visit("anticlockwise_fit", s.anticlockwiseFit);
    visit("transposed_fit", s.transposedFit);
    visit("anti_transposed_fit", s.antiTransposedFit);
    visit("inverse_fit", s.inverseFit);
    visit("shift_fit", s.shiftFit);
    visit("shift_right", s.shiftRight);
    visit("shift_down", s.shiftDown);
    visit("prediction_values", s.predictionValues);
    visit("ground_truth_values", s.groundTruthValues);
    visit("edge_fit", s.edgeFit);
  }
};

py::dict checkDict(DirectoryCheck& run);

// The pairs whose thumbnails the package's cross-pair tests ask for when every pair takes part:
// the sampled positions (at most 500, evenly spread), their neighbours up to 3 away and the 8
// others each is set against, drawn as _checks.py draws them. Any other it asks for is read again.
std::vector<bool> crossPairThumbnails(size_t pairs) {
  constexpr size_t kSample = 500, kOthers = 8;
  std::vector<bool> keep(pairs, false);
  const size_t count = std::min(pairs, kSample);
  const double step =
      count > 1 ? static_cast<double>(pairs - 1) / static_cast<double>(count - 1) : 0.0;
  const size_t spread = pairs > 7 ? pairs - 7 : 1;
  for (size_t j = 0; j < count; ++j) {
    // As numpy's linspace and round: the multiple of the step, halves to even.
    const auto at = j + 1 == count
                        ? pairs - 1
                        : static_cast<size_t>(std::nearbyint(static_cast<double>(j) * step));
    for (size_t k = at >= 3 ? at - 3 : 0; k <= at + 3 && k < pairs; ++k) keep[k] = true;
    for (size_t c = 0; c < kOthers; ++c) keep[(at + 4 + c * spread / kOthers) % pairs] = true;
  }
  return keep;
}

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
        checkDirectories(groundTruthDir, predictionDir, options, run, crossPairThumbnails);
      },
      progress);
  return checkDict(run);
}

// The thumbnails of the pairs of these paths, as check's "thumbnails" holds them (those of a pair
// not measured left 0), read again for the few the cross-pair tests ask for and check did not keep.
py::array_t<float> checkThumbnailsNative(const std::vector<std::string>& groundTruthPaths,
                                         const std::vector<std::string>& predictionPaths,
                                         unsigned workers) {
  if (groundTruthPaths.size() != predictionPaths.size())
    throw std::invalid_argument("as many ground truths as predictions");
  refuseNul(groundTruthPaths, "ground-truth");
  refuseNul(predictionPaths, "prediction");
  std::vector<PairThumbnails> thumbnails(groundTruthPaths.size());
  runInterruptibly(
      [&](RunControl& control) {
        EvaluationOptions options;
        options.workers = workers;
        options.progress = [&control](size_t done, size_t total) {
          return control.report(done, total);
        };
        runPairs(thumbnails.size(), options, [&](size_t i) {
          try {
            PairCheck pair;
            checkPair(groundTruthPaths[i], predictionPaths[i], pair, nullptr, &thumbnails[i]);
          } catch (const std::bad_alloc&) {  // only the pair's texts: its thumbnails stay 0
          }
          return true;
        });
      },
      py::none());
  py::array_t<float> out({static_cast<py::ssize_t>(thumbnails.size()), py::ssize_t{2},
                          py::ssize_t{kThumbnailHeight}, py::ssize_t{kThumbnailWidth}});
  if (!thumbnails.empty())
    std::memcpy(out.mutable_data(), thumbnails.data(), thumbnails.size() * sizeof(PairThumbnails));
  return out;
}

py::dict checkDict(DirectoryCheck& run) {
  py::dict out;
  out["failure"] = directoryFailureKind(run.failure);
  out["listing_error"] = run.listingError;
  out["ground_truth_files"] = bytesList(run.groundTruthFiles);
  out["prediction_files"] = bytesList(run.predictionFiles);
  const auto pairs = static_cast<py::ssize_t>(run.pairs.size());
  const auto fileColumns = static_cast<py::ssize_t>(columnCount<FileColumns>());
  const auto pairColumns = static_cast<py::ssize_t>(columnCount<PairColumns>());
  const auto unpaired = static_cast<py::ssize_t>(run.unpaired.size());
  py::array_t<int64_t> files({2 * pairs + unpaired, fileColumns});
  py::array_t<double> numbers({pairs, pairColumns});
  py::dict reasons;
  int64_t* fileRows = files.mutable_data();
  const auto note = [&](const FileCheck& f, py::ssize_t row) {
    fillRow<FileColumns>(f, fileRows + row * fileColumns);
    if (!f.reason.empty()) reasons[py::int_(row)] = py::bytes(f.reason);
  };
  for (py::ssize_t k = 0; k < pairs; ++k) {
    const PairCheck& pair = run.pairs[static_cast<size_t>(k)];
    note(pair.groundTruth, 2 * k);
    note(pair.prediction, 2 * k + 1);
    fillRow<PairColumns>(pair.statistics, numbers.mutable_data() + k * pairColumns);
  }
  for (py::ssize_t k = 0; k < unpaired; ++k)
    note(run.unpaired[static_cast<size_t>(k)], 2 * pairs + k);
  out["files"] = files;
  out["reasons"] = reasons;
  out["pairs"] = numbers;
  // The kept thumbnails handed over, not copied: with the check's rows they are its memory.
  static_assert(sizeof(PairThumbnails) == 2 * kThumbnailCells * sizeof(float),
                "thumbnails as rows of floats");
  auto kept = std::make_unique<std::vector<PairThumbnails>>(std::move(run.thumbnails));
  const auto slots = static_cast<py::ssize_t>(kept->size());
  float* cells = slots > 0 ? kept->front().groundTruth.data() : nullptr;
  py::capsule owner(kept.get(),
                    [](void* p) { delete static_cast<std::vector<PairThumbnails>*>(p); });
  kept.release();
  out["thumbnails"] = py::array_t<float>(
      {slots, py::ssize_t{2}, py::ssize_t{kThumbnailHeight}, py::ssize_t{kThumbnailWidth}}, cells,
      owner);
  out["thumbnail_slot"] = py::array_t<int64_t>(static_cast<py::ssize_t>(run.thumbnailSlot.size()),
                                               run.thumbnailSlot.data());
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

}  // namespace

void bindCheck(py::module_& m) {
  m.def("check", &checkDirectoriesNative, py::arg("gt_dir"), py::arg("pred_dir"),
        py::arg("workers"), py::arg("progress"));
  m.def("check_thumbnails", &checkThumbnailsNative, py::arg("gt_paths"), py::arg("pred_paths"),
        py::arg("workers"));
  m.def("check_and_score", &checkAndScoreNative, py::arg("gt_dir"), py::arg("pred_dir"),
        py::arg("workers"), py::arg("progress"), py::arg("profile_bin_width") = 0.0);
  m.attr("file_columns") = columnNames<FileColumns>();
  m.attr("pair_columns") = columnNames<PairColumns>();
  py::tuple problems(static_cast<size_t>(FileProblem::OutOfMemory) + 1);
  for (size_t k = 0; k < problems.size(); ++k)
    problems[k] = problemKind(static_cast<FileProblem>(k));
  m.attr("file_problems") = problems;
}

}  // namespace binding
