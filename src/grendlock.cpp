// The command line's run: the console lines and products around the shared pair evaluation.
#include "grendlock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "pairing.h"
#include "rendering.h"

namespace grendlock {

namespace {

// Failure to write an error text or the statistics file; the two share one message.
const char kOutputFailure[] = "ERROR: Couldn't generate/store output statistics!";
// The metrics' two failures, printed before the pair's own failure line.
const char kWrongSize[] = "ERROR: Wrong file size!";
const char kGroundTruthDefect[] = "ERROR: Ground truth defect => Please write me an email!";
// The pairs, first in order, that get products; only these need the prediction as loaded.
constexpr int kProductPairs = 20;

// Every console line is flushed at once, so that it keeps its place among standard error's.
// The first line that can't be written is reported on standard error; the stream then stays
// failed, so that the run's outcome shows it and nothing more is reported.
void printLine(const std::string& line) {
  const bool wasGood = !std::cout.fail();
  std::cout << line << std::endl;
  if (wasGood && std::cout.fail()) {
    const int error = errno;
    std::cerr << "ERROR: Couldn't write to standard output: " << std::strerror(error) << std::endl;
  }
}

// One image product: the picture's PNG file `prefix`.png in the output directory `dir`.
void writeProduct(const Directory& predictionDir, const char* dir, const std::string& prefix,
                  png::image<png::rgb_pixel>& picture) {
  const std::string name = prefix + ".png";
  if (!replaceFile(predictionDir.subdirectory(dir), name, encodePng(picture), false)) {
    const int error = errno;
    throw png::std_error(std::string(dir) + "/" + name, error);
  }
}

}  // namespace

ErrorVector depthError(const DepthImage& groundTruth, const DepthImage& prediction) {
  ErrorVector errors;
  switch (computeMetrics(groundTruth, prediction, errors)) {
    case MetricsFailure::None:
      break;
    case MetricsFailure::WrongSize:
      printLine(kWrongSize);
      throw 1;
    case MetricsFailure::NoValidGroundTruth:
      printLine(kGroundTruthDefect);
      throw 1;
  }
  return errors;
}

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
  {
    png::image<png::rgb_pixel> picture = interpolated.errorImage(groundTruth, true);
    writeProduct(predictionDir, "errors_img", prefix, picture);
  }
  // The colour scale comes from the ground truth, so both renderings of a pair compare.
  const float scale = groundTruth.largestDepth();
  {
    png::image<png::rgb_pixel> picture = prediction.colorImage(scale);
    writeProduct(predictionDir, "depth_orig", prefix, picture);
  }
  {
    png::image<png::rgb_pixel> picture = interpolated.colorImage(scale);
    writeProduct(predictionDir, "depth_ipol", prefix, picture);
  }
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
  for (size_t j = 0; j < means.size(); ++j) {
    std::ostringstream line;  // the console's own default formatting of a double
    line << "mean " << kMetricNames[j] << ": " << static_cast<double>(means[j]);
    printLine(line.str());
  }
  return true;
}

bool eval(std::string gt_dir, std::string prediction_dir) {
  DirectoryPairs pairs;
  pairDirectories(gt_dir, prediction_dir, pairs);
  const DirectoryListing& listing = pairs.listing;
  const int count = listing.groundTruthCount;
  if (count != listing.predictionCount) {
    printLine("Number of groundtruth (" + std::to_string(count) + ") and prediction files (" +
              std::to_string(listing.predictionCount) + ") mismatch!");
    return false;
  }
  printLine("Found " + std::to_string(count) + " groundtruth and " + std::to_string(count) +
            " prediction files!");
  if (count < 0) {
    errno = listing.predictionError;
    std::perror("scandir");
  }

  ErrorTable table;
  const Directory predictionDir(prediction_dir + "/");
  makeOutputDirectories(predictionDir);

  for (int i = 0; i < count; ++i) {
    const auto k = static_cast<size_t>(i);
    const std::string& prefix = pairs.names[k];
    printLine("Processing: " + prefix);
    PairResult pair;  // released when the pair ends, whichever way
    evaluatePair(pairs.groundTruthPaths[k], pairs.predictionPaths[k], pair, i < kProductPairs);
    switch (pair.failure) {
      case PairFailure::None:
        break;
      case PairFailure::PredictionFormat:
        printLine("ERROR: Input must be png, 1 channel, 16 bit, " +
                  std::to_string(pair.groundTruth->width) + " x " +
                  std::to_string(pair.groundTruth->height) + "px");
        return false;
      case PairFailure::WrongSize:
        printLine(kWrongSize);
        printLine("ERROR: Couldn't read: " + prefix + ".png");
        return false;
      case PairFailure::NoValidGroundTruth:
        printLine(kGroundTruthDefect);
        printLine("ERROR: Couldn't read: " + prefix + ".png");
        return false;
      case PairFailure::GroundTruthUnreadable:
      case PairFailure::PredictionUnreadable:
      case PairFailure::OutOfMemory:
        printLine("ERROR: Couldn't read: " + prefix + ".png");
        return false;
    }
    try {
      table.push_back(pair.errors);
      if (i < kProductPairs &&
          !writeProducts(prefix, predictionDir, *pair.groundTruth, *pair.prediction,
                         *pair.interpolated, table.back(), pair.groundTruthFile->bytes()))
        return false;
    } catch (...) {
      printLine("ERROR: Couldn't read: " + prefix + ".png");
      return false;
    }
  }
  return writeSummary(table, predictionDir);
}

Outcome run(int argc, char** argv) {
  std::string echo;
  for (int k = 0; k < argc; ++k) echo += std::string(argv[k]) + " ";
  printLine(echo);
  if (argc != 3) {
    printLine("Usage: ./grendlock gt_dir prediction_dir");
    return Outcome::Usage;
  }
  printLine("Starting depth evaluation..");
  bool evaluated = false;
  try {
    evaluated = eval(argv[1], argv[2]);
  } catch (...) {  // memory exhaustion outside a pair: stop in order, as a failed run
  }
  if (!evaluated) {
    printLine("An error occured while processing your results.");
    printLine(
        "Please make sure that the data in your result directory has the right format (compare "
        "to prediction/lumbrix_val)");
    return Outcome::Failed;
  }
  printLine("Your evaluation results are available at:");
  printLine(std::string(argv[2]) + "/stats_depth.txt");
  return std::cout.fail() ? Outcome::Failed : Outcome::Evaluated;
}

}  // namespace grendlock
