// The evaluation of two directories as the command line pairs them (listing, count check,
// pairing by position, pair by pair in order), scoring the nine and the extra metrics of every
// pair without writing or printing anything: the core of the Python package's evaluate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "evaluation.h"
#include "extra_metrics.h"
#include "metrics.h"
#include "protocol.h"

enum class DirectoryFailure {
  None,
  GroundTruthListing,  // the ground-truth directory can't be listed (errno in listingError)
  PredictionListing,   // the prediction directory can't be listed
  CountMismatch,       // the two directories hold different numbers of PNG files
  NoPairs,             // both hold no PNG file
  PairFailed,          // stopped at the first failing pair (the last entry of `failed`)
  Cancelled,           // the progress callback asked to stop; nothing else is filled in
};

// One pair that could not be scored.
struct FailedPair {
  size_t index;  // position in `names`
  PairFailure failure;
  std::string reason;  // the decoder's or the system's text, when it gave one
  int32_t width;       // the ground truth's size, for a prediction of another format
  int32_t height;
};

struct DirectoryEvaluation {
  DirectoryFailure failure = DirectoryFailure::None;
  int listingError = 0;
  int groundTruthCount = 0;
  int predictionCount = 0;
  std::vector<std::string> names;             // every pair's prefix (the ground truth's name)
  std::vector<std::string> groundTruthFiles;  // file names, by pair
  std::vector<std::string> predictionFiles;
  ErrorTable table;                       // the scored pairs' nine metrics, in pair order
  std::vector<ExtraMetrics> extras;       // their extra metrics
  std::vector<size_t> pixels;             // their scored pixels
  std::vector<uint64_t> predictionHoles;  // of those, the ones the prediction had as holes
  std::vector<size_t> scored;             // each table row's pair index
  std::vector<FailedPair> failed;         // in pair order
};

struct EvaluationOptions {
  // The first failing pair in pair order ends the evaluation (failure PairFailed), as it ends the
  // command line's run; otherwise every pair that can be scored is and the others are listed.
  bool stopAtFirstFailure = true;
  // Threads that evaluate pairs, each holding one pair at a time; 1 evaluates on the calling
  // thread. The results do not depend on it: every pair is scored alone and the table is put
  // together in pair order.
  unsigned workers = 1;
  // When set, called on the calling thread about ten times a second with the pairs done and the
  // pairs to do; false cancels the evaluation.
  std::function<bool(size_t done, size_t total)> progress;
  // Applied to every pair (evaluatePair); inactive, the numbers are the command line's.
  Protocol protocol;
};

// Lists both directories (PNG names in byte order), checks that their counts agree and scores
// the pairs by position. Never throws, prints or writes.
void evaluateDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                         const EvaluationOptions& options, DirectoryEvaluation& result);
