// The command line's run: the console lines and products around the shared pair evaluation.
#include "grendlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace {

// Failure to write an error text or the statistics file; the two share one message.
const char kOutputFailure[] = "ERROR: Couldn't generate/store output statistics!";

// Every console line is flushed at once, so that it keeps its place among standard error's.
void printLine(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

ErrorVector depthError(const DepthImage& groundTruth, const DepthImage& prediction) {
  ErrorVector errors;
  switch (computeMetrics(groundTruth, prediction, errors)) {
    case MetricsFailure::None:
      break;
    case MetricsFailure::WrongSize:
      printLine("ERROR: Wrong file size!");
      throw 1;
    case MetricsFailure::NoValidGroundTruth:
      printLine("ERROR: Ground truth defect => Please write me an email!");
      throw 1;
  }
  return errors;
}

void makeOutputDirectories(const std::string& prediction_dir) {
  for (const char* name :
       {"/errors_out/", "/errors_img/", "/depth_orig/", "/depth_ipol/", "/image_0/"})
    ::mkdir((prediction_dir + name).c_str(), 0777);  // an existing or unmakeable one is fine
}

bool writeProducts(int index, const std::string& prefix, const std::string& gt_dir,
                   const std::string& prediction_dir, const DepthImage& groundTruth,
                   const DepthImage& prediction, const DepthImage& interpolated,
                   const ErrorVector& errors) {
  if (index > 19) return true;

  const std::string textPath = prediction_dir + "/errors_out/" + prefix + ".txt";
  FILE* text = std::fopen(textPath.c_str(), "w");
  if (text == nullptr) {
    printLine(kOutputFailure);
    return false;
  }
  const std::string values = errorText(errors);
  bool written = std::fwrite(values.data(), 1, values.size(), text) == values.size();
  if (std::fclose(text) != 0) written = false;
  if (!written) {
    ::unlink(textPath.c_str());  // a cut text would pass for a result
    printLine(kOutputFailure);
    return false;
  }

  png::image<png::rgb_pixel> errorPicture = interpolated.errorImage(groundTruth, true);
  writePng(errorPicture, prediction_dir + "/errors_img/" + prefix + ".png");

  // The colour scale comes from the ground truth, so both renderings of a pair compare.
  const float scale = groundTruth.largestDepth();
  prediction.writeColor(prediction_dir + "/depth_orig/" + prefix + ".png", scale);
  interpolated.writeColor(prediction_dir + "/depth_ipol/" + prefix + ".png", scale);

  copyFile(gt_dir + "/" + prefix + ".png", prediction_dir + "/image_0/" + prefix + ".png");
  return true;
}

bool writeSummary(const ErrorTable& table, const std::string& prediction_dir) {
  if (table.empty()) {
    printLine(kOutputFailure);
    return false;
  }
  std::vector<float> means;
  const std::string text = statisticsText(table, means);
  if (!replaceFile(prediction_dir + "/stats_depth.txt", text)) {
    printLine(kOutputFailure);
    return false;
  }
  printLine("Done. Your evaluation results are:");
  for (size_t j = 0; j < means.size(); ++j)
    std::cout << "mean " << kMetricNames[j] << ": " << static_cast<double>(means[j]) << std::endl;
  return true;
}

bool eval(std::string gt_dir, std::string prediction_dir) {
  gt_dir += "/";
  prediction_dir += "/";

  const NameList groundTruthNames(gt_dir);
  const NameList predictionNames(prediction_dir);
  const int count = groundTruthNames.count();
  if (count != predictionNames.count()) {
    printLine("Number of groundtruth (" + std::to_string(count) + ") and prediction files (" +
              std::to_string(predictionNames.count()) + ") mismatch!");
    return false;
  }
  printLine("Found " + std::to_string(count) + " groundtruth and " + std::to_string(count) +
            " prediction files!");
  if (count < 0) {
    errno = predictionNames.error();
    std::perror("scandir");
  }

  ErrorTable table;
  makeOutputDirectories(prediction_dir);

  PairResult pair;
  for (int i = 0; i < count; ++i) {
    const std::string name = groundTruthNames.name(i);
    const std::string prefix = name.substr(0, name.rfind('.'));
    printLine("Processing: " + prefix);
    evaluatePair(gt_dir + name, prediction_dir + predictionNames.name(i), pair);
    switch (pair.failure) {
      case PairFailure::None:
        break;
      case PairFailure::PredictionFormat:
        printLine("ERROR: Input must be png, 1 channel, 16 bit, " +
                  std::to_string(pair.groundTruth->width) + " x " +
                  std::to_string(pair.groundTruth->height) + "px");
        return false;
      case PairFailure::WrongSize:
        printLine("ERROR: Wrong file size!");
        printLine("ERROR: Couldn't read: " + prefix + ".png");
        return false;
      case PairFailure::NoValidGroundTruth:
        printLine("ERROR: Ground truth defect => Please write me an email!");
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
      if (!writeProducts(i, prefix, gt_dir, prediction_dir, *pair.groundTruth, *pair.prediction,
                         *pair.interpolated, table.back()))
        return false;
    } catch (...) {
      printLine("ERROR: Couldn't read: " + prefix + ".png");
      return false;
    }
  }
  return writeSummary(table, prediction_dir);
}

Outcome run(int argc, char** argv) {
  for (int k = 0; k < argc; ++k) std::cout << argv[k] << " ";
  std::cout << std::endl;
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
  return Outcome::Evaluated;
}
