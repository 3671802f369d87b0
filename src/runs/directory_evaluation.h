// The evaluation of a list of pairs, and of two directories as the command line pairs them,
// scoring the nine and the extra metrics of every pair without writing or printing anything: the
// core of the Python package's evaluate and evaluate_pairs. Its two halves, the pairs' rows
// (scorePairs) and the evaluation put together from them in pair order (assembleRows), can run
// apart, so that rows scored anywhere make the same evaluation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error_profile.h"
#include "evaluation.h"
#include "extra_metrics.h"
#include "metrics.h"
#include "pairing.h"
#include "protocol.h"
#include "worker_pool.h"

namespace grendlock {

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
  std::vector<std::string> names;             // every pair's name (pairName, or as given)
  std::vector<std::string> groundTruthFiles;  // file names (paths, of a list of pairs), by pair
  std::vector<std::string> predictionFiles;
  ErrorTable table;                       // the scored pairs' nine metrics, in pair order
  std::vector<ExtraMetrics> extras;       // their extra metrics
  std::vector<size_t> pixels;             // their scored pixels
  std::vector<uint64_t> predictionHoles;  // of those, the ones the prediction had as holes
  std::vector<size_t> scored;             // each table row's pair index
  std::vector<FailedPair> failed;         // in pair order
  std::optional<ErrorProfile> profile;    // of the scored pairs, when asked for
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
  // Above 0: the error profile too, in depth bins of this width (m), and with profilePositions
  // the error at each position. Off, the pass over the pixels keeps its speed.
  double profileBinWidth = 0.0;
  bool profilePositions = true;
  // A pool of buffers kept from run to run (a cluster's worker thread runs task after task), or
  // none: then the run has its own.
  PairBuffers* buffers = nullptr;
};

// One pair's outcome, as scorePairs leaves it for assembleRows.
struct PairRow {
  bool reached = false;  // false for a pair after a failing one, when that stopped the run
  PairFailure failure = PairFailure::None;
  std::string reason;  // the decoder's or the system's text, when it gave one
  int32_t width = 0;   // the ground truth's size, for a failure
  int32_t height = 0;
  ErrorVector errors = noErrors();  // when failure is None
  ExtraMetrics extra;
  size_t pixels = 0;
  uint64_t predictionHoles = 0;
};

// Scores pair i in place of evaluatePair of its paths (without a protocol), for a caller that
// reads the files itself; it leaves what evaluatePair would have left. Never throws.
using PairScorer =
    std::function<void(size_t i, PairResult& pair, ExtraMetrics* extra, PairProfile* profile)>;

// Scores pair i from groundTruthPaths[i] and predictionPaths[i] into rows[i] (resized to the
// pairs), on options.workers threads. Every pair before the first failing one is scored; with
// options.stopAtFirstFailure no pair is started once a failing one has ended (the pairs already
// taken by other workers are finished), so rows after it may be left not reached. False, with
// the rows incomplete, when the progress callback cancelled. Throws std::bad_alloc for the rows.
// With options.profileBinWidth above 0 and `profile`, the scored pairs' error profile goes there,
// merged in pair order. A `scorer` scores each pair in place of evaluatePair.
bool scorePairs(const std::vector<std::string>& groundTruthPaths,
                const std::vector<std::string>& predictionPaths, const EvaluationOptions& options,
                std::vector<PairRow>& rows, std::optional<ErrorProfile>* profile = nullptr,
                const PairScorer* scorer = nullptr);

// The evaluation's table, extras, pixels, holes, scored and failed from the rows, in pair order
// (the rows are moved from); with stopAtFirstFailure it ends at the first failing row (failure
// PairFailed). Leaves names, files and counts as they are. Throws std::bad_alloc only.
void assembleRows(std::vector<PairRow>& rows, bool stopAtFirstFailure, DirectoryEvaluation& result);

// Scores the pairs in the given order: `names` and the paths (as files) are the result's,
// counts are the pairs'; no pairs is NoPairs. Never throws, prints or writes.
void evaluatePairs(std::vector<std::string> groundTruthPaths,
                   std::vector<std::string> predictionPaths, std::vector<std::string> names,
                   const EvaluationOptions& options, DirectoryEvaluation& result);

// The pairing (pairDirectories), then evaluatePairs of its pairs, the file names (not the
// paths) kept as the result's files. Never throws, prints or writes.
void evaluateDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                         const EvaluationOptions& options, DirectoryEvaluation& result);

}  // namespace grendlock
