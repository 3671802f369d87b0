// The command line's output directories, products and summary, with the lines that report them.
#include "run_outputs.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "console.h"
#include "png_output.h"
#include "run_texts.h"

namespace grendlock {

namespace {

// One image product: the picture's PNG file `prefix`.png in the output directory `dir`.
void writeProduct(const Directory& predictionDir, const char* dir, const std::string& prefix,
                  const Picture& picture) {
  const std::string name = prefix + ".png";
  if (!replaceFile(predictionDir.subdirectory(dir), name, encodePng(picture), false)) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), std::string(dir) + "/" + name);
  }
}

}  // namespace

void makeOutputDirectories(const Directory& predictionDir) {
  // A run killed where nothing could hold it back (SIGKILL) may have left a temporary file beside
  // an output; each run takes such debris away before it writes. A directory that can't be
  // listed keeps it, which harms no output.
  removeStaleTemporaries(predictionDir);
  for (const char* name : {"errors_out", "errors_img", "depth_orig", "depth_ipol", "image_0"}) {
    predictionDir.makeSubdirectory(name);  // an existing or unmakeable one is fine
    removeStaleTemporaries(predictionDir.subdirectory(name));
  }
}

bool writeProducts(const std::string& prefix, const Directory& predictionDir,
                   const DepthImage& groundTruth, const DepthImage& prediction,
                   const DepthImage& interpolated, const ErrorVector& errors,
                   const std::string& groundTruthBytes) {
  if (!replaceFile(predictionDir.subdirectory("errors_out"), prefix + ".txt", errorText(errors),
                   false)) {
    printLine(kOutputFailure);
    return false;
  }
  writeProduct(predictionDir, "errors_img", prefix, errorPicture(interpolated, groundTruth, true));
  // The colour scale comes from the ground truth, so both renderings of a pair compare.
  const float scale = groundTruth.largestDepth();
  writeProduct(predictionDir, "depth_orig", prefix, colorPicture(prediction, scale));
  writeProduct(predictionDir, "depth_ipol", prefix, colorPicture(interpolated, scale));
  // The very bytes that were scored; a copy that fails leaves the old one and goes unreported.
  replaceFile(predictionDir.subdirectory("image_0"), prefix + ".png", groundTruthBytes, false);
  return true;
}

bool writeSummary(const ErrorTable& table, const Directory& predictionDir) {
  if (table.empty()) {
    printLine(kOutputFailure);
    return false;
  }
  std::vector<float> means;
  const std::string text = statisticsText(table, means);
  if (!replaceFile(predictionDir, "stats_depth.txt", text, true)) {
    printLine(kOutputFailure);
    return false;
  }
  printLine("Done. Your evaluation results are:");
  for (size_t j = 0; j < means.size(); ++j) printLine(meanLine(static_cast<int>(j), means[j]));
  return true;
}

}  // namespace grendlock
