// The binding of pictures: the command line's pictures of arrays, the report's pairs and frame map.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "array_conversion.h"
#include "base64.h"
#include "bindings.h"
#include "convert.h"
#include "depth_image.h"
#include "pair_pictures.h"
#include "png_output.h"
#include "rendering.h"

using namespace grendlock;

namespace binding {

namespace {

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

}  // namespace

void bindPictures(py::module_& m) {
  m.def("color_image", &colorImage, py::arg("depth"), py::arg("scale"));
  m.def("error_image", &errorImage, py::arg("gt"), py::arg("pred"));
  m.def("pair_pictures", &pairPictures, py::arg("paths"), py::arg("workers"));
  m.def("png_uri", &pngUri, py::arg("pixels"));
  m.def("ramp_picture", &rampPictureNative, py::arg("values"), py::arg("top"), py::arg("knots"),
        py::arg("colours"), py::arg("slopes"));
}

}  // namespace binding
