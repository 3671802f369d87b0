// The command line's run: the console lines and products around the shared pair evaluation.
#include "grendlock.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "console.h"
#include "evaluation.h"
#include "file_system.h"
#include "pairing.h"
#include "run_outputs.h"
#include "run_texts.h"

namespace grendlock {

namespace {

// The pairs, first in order, that get products; only these need the prediction as loaded.
constexpr int kProductPairs = 20;

// Pairs both directories and announces the pairs. False (after its message) when the counts
// differ; a directory that can't be listed on both sides counts -1 pairs, and its reason goes
// to standard error.
bool listPairs(const std::string& gtDir, const std::string& predictionDir, DirectoryPairs& pairs) {
  pairDirectories(gtDir, predictionDir, pairs);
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
  return true;
}

// True only when the summary was written.
bool eval(const std::string& gt_dir, const std::string& prediction_dir) {
  DirectoryPairs pairs;
  if (!listPairs(gt_dir, prediction_dir, pairs)) return false;
  const int count = pairs.listing.groundTruthCount;

  ErrorTable table;
  const Directory predictionDir(prediction_dir + "/");
  makeOutputDirectories(predictionDir);

  PairBuffers buffers(3);  // a pair's images and files, kept for the next pair
  for (int i = 0; i < count; ++i) {
    const auto k = static_cast<size_t>(i);
    const std::string& prefix = pairs.names[k];
    printLine("Processing: " + prefix);
    PairResult pair;  // released when the pair ends, whichever way
    evaluatePair(pairs.groundTruthPaths[k], pairs.predictionPaths[k], pair, i < kProductPairs,
                 nullptr, Protocol(), nullptr, &buffers);
    if (pair.failure != PairFailure::None) {
      const bool sized = pair.groundTruth.has_value();
      for (const std::string& line :
           pairFailureLines(pair.failure, prefix, sized ? pair.groundTruth->width() : 0,
                            sized ? pair.groundTruth->height() : 0))
        printLine(line);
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

}  // namespace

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
  return consoleFailed() ? Outcome::Failed : Outcome::Evaluated;
}

}  // namespace grendlock
