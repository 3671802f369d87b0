// The binding's conversions between Python's objects and the core's: arrays in, images and
// result tables out, paths as the file system's bytes, and the named tables that cross to Python.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "array_conversion.h"
#include "depth_image.h"
#include "directory_evaluation.h"
#include "error_profile.h"
#include "evaluation.h"
#include "extra_metrics.h"
#include "pairing.h"
#include "protocol.h"

namespace binding {

namespace py = pybind11;

// Hands the image's buffer to a float32 array, without a copy.
py::array_t<float> toArray(grendlock::DepthImage&& image);

std::string shapeText(const py::array& array);

// The 2-D array at `item` of the first axis (a batch's) or, with `item` -1, the whole 2-D array;
// `mask`, None or a bool array of its shape, marks holes.
grendlock::StridedArray stridedArray(const py::array& array, const py::object& mask,
                                     py::ssize_t item);

// A file system's bytes as Python's str for them (os.fsdecode's).
py::str fsText(const std::string& bytes);

// Raises ValueError for a path holding a NUL byte, which the system would read as another file.
void refuseNul(const std::string& path, const std::string& what);
void refuseNul(const std::vector<std::string>& paths, const char* side);

py::list bytesList(const std::vector<std::string>& items);

// The protocol of the keywords, checked by the caller; a crop is (top, bottom, left, right).
using CropFractions = std::optional<std::array<double, 4>>;
grendlock::Protocol protocolOf(std::optional<float> minDepth, std::optional<float> maxDepth,
                               const CropFractions& crop);
py::tuple cropTuple(const grendlock::CropBox& box);

// Raises what loading `path` failed with: OSError for the system's `error`, else
// grendlock.Error with the decoder's reason.
[[noreturn]] void raiseLoadFailure(const std::string& path, int error, std::string reason);

const char* failureKind(grendlock::PairFailure failure);
const char* directoryFailureKind(grendlock::DirectoryFailure failure);

// The five extras of `e` in extra_metric_names' order (ExtraMetrics').
void extraRow(const grendlock::ExtraMetrics& e, double* row);

py::dict pairingDict(const grendlock::DirectoryPairs& pairs,
                     const std::vector<std::string>& groundTruthIgnored,
                     const std::vector<std::string>& predictionIgnored);
py::dict profileDict(const grendlock::ErrorProfile& profile);
py::dict rowsDict(const std::vector<grendlock::PairRow>& rows);

// A table that crosses to Python as rows of numbers lists its columns once, in
// `Columns::each(row, visit)` calling visit(name, value) for each in order: the cells are filled
// and the names exported (a tuple the package indexes by) from that one list, so that a column
// added or moved here can't shift the package's reading without a word.
template <class Columns>
py::tuple columnNames() {
  std::vector<const char*> names;
  Columns::each(typename Columns::Row{},
                [&names](const char* name, const auto&) { names.push_back(name); });
  py::tuple out(names.size());
  for (size_t k = 0; k < names.size(); ++k) out[k] = py::str(names[k]);
  return out;
}

template <class Columns>
size_t columnCount() {
  size_t count = 0;
  Columns::each(typename Columns::Row{}, [&count](const char*, const auto&) { ++count; });
  return count;
}

template <class Columns, class Cell>
void fillRow(const typename Columns::Row& row, Cell* cells) {
  Columns::each(row,
                [&cells](const char*, const auto& value) { *cells++ = static_cast<Cell>(value); });
}

// A row's "size" in rowsDict (exported as size_columns): the ground truth's, for a failure.
struct SizeColumns {
  using Row = grendlock::PairRow;
  template <class Visit>
  static void each(const Row& row, Visit&& visit) {
    visit("width", row.width);
    visit("height", row.height);
  }
};

}  // namespace binding
