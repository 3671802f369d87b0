// Directory evaluation over the shared pair evaluation, in the command line's order.
#include "directory_evaluation.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "file_system.h"

namespace grendlock {

// Gives each pair to a worker that fills only its own row, so the rows need no lock and their
// order does not depend on timing. Surplus paths in the longer list are ignored.
bool scorePairs(const std::vector<std::string>& groundTruthPaths,
                const std::vector<std::string>& predictionPaths, const EvaluationOptions& options,
                std::vector<PairRow>& rows, std::optional<ErrorProfile>* profileOut,
                const PairScorer* scorer) {
  const size_t n = std::min(groundTruthPaths.size(), predictionPaths.size());
  // Resets rows left from an earlier call and fixes the size before threads hold references to
  // them.
  rows.assign(n, PairRow());
  HeapForImages heap;
  // A pair holds at most three images and two files at once; a worker's next pair takes them over.
  std::optional<PairBuffers> own;
  // The run's own pool is built only when the caller brings none. Four workers get room for 12
  // buffers, and a worker count of 0 is treated as 1.
  PairBuffers& buffers = options.buffers != nullptr
                             ? *options.buffers
                             : own.emplace(3 * size_t{std::max(1u, options.workers)});
  const bool stop = options.stopAtFirstFailure;
  // Both the bin width and a place for the result are needed. Otherwise there is no merger and the
  // pairs are scored with a null profile.
  const bool profiled = options.profileBinWidth > 0.0 && profileOut != nullptr;
  std::optional<ProfileMerger> merger;
  if (profiled) merger.emplace(options.profileBinWidth, 2 * std::max(2u, options.workers));
  const std::function<bool(size_t)> task = [&](size_t i) {
    PairRow& row = rows[i];
    row.reached = true;
    // Released pair by pair, its buffers kept for the next pairs.
    PairResult pair;
    // Must be declared before `give`: locals are destroyed in reverse order, so the destructor
    // below still finds the profile alive.
    std::optional<PairProfile> profile;
    struct GiveProfile {  // every pair reaches the merger, whatever happens to it
      std::optional<ProfileMerger>& merger;
      std::optional<PairProfile>& profile;
      const PairRow& row;
      size_t i;
      // Runs when the task returns, after the catch block too, so it sees the row's final failure.
      // A failed pair hands in a null profile, which keeps its partial errors out while its index
      // is still reported.
      ~GiveProfile() {
        if (merger)
          merger->add(i, profile && row.failure == PairFailure::None ? &*profile : nullptr);
      }
    } give{merger, profile, row, i};
    try {
      if (profiled) {
        profile.emplace(options.profileBinWidth, options.profilePositions);
        profile->sendTo(&*merger, i);
      }
      if (scorer != nullptr)
        (*scorer)(i, pair, &row.extra, profile ? &*profile : nullptr);
      else
        evaluatePair(groundTruthPaths[i], predictionPaths[i], pair, false, &row.extra,
                     options.protocol, profile ? &*profile : nullptr, &buffers);
      if (pair.groundTruth) heap.note(pair.groundTruth->pixelCount());
      row.failure = pair.failure;
      if (pair.failure == PairFailure::None) {
        row.errors = pair.errors;
        row.pixels = pair.pixels;
        row.predictionHoles = pair.predictionHoles;
      } else {
        // Copying the reason can itself run out of memory. The catch below then turns the row into
        // OutOfMemory and clears the text, which needs no allocation.
        row.reason = pair.reason;
        row.width = pair.groundTruth ? pair.groundTruth->width() : 0;
        row.height = pair.groundTruth ? pair.groundTruth->height() : 0;
      }
    } catch (const std::exception&) {  // the row's own copies
      row.failure = PairFailure::OutOfMemory;
      row.reason.clear();
    }
    // False keeps further pairs from being started, and is returned only for a failed pair when
    // stopping was asked for.
    return !(stop && row.failure != PairFailure::None);
  };
  // On cancellation the profile is not taken, so `profileOut` stays as the caller passed it.
  if (!runPairs(n, options, task)) return false;
  if (merger) *profileOut = merger->take();
  return true;
}

// Appends to the result's vectors, so they must come in empty. If row 1 of 4 failed and stopping
// is off, the table has 3 rows, `scored` is {0, 2, 3} and `failed` holds index 1.
void assembleRows(std::vector<PairRow>& rows, bool stopAtFirstFailure,
                  DirectoryEvaluation& result) {
  const size_t n = rows.size();
  result.table.reserve(n);
  result.extras.reserve(n);
  result.pixels.reserve(n);
  result.predictionHoles.reserve(n);
  result.scored.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    PairRow& row = rows[i];
    if (row.failure != PairFailure::None) {
      result.failed.push_back({i, row.failure, std::move(row.reason), row.width, row.height});
      // Returning here drops later rows even if other workers scored them, so the result does not
      // depend on timing. It also matters for rows never reached: their failure is None, and they
      // would otherwise enter the table as scored. The flag must therefore match the one
      // scorePairs ran with.
      if (stopAtFirstFailure) {
        result.failure = DirectoryFailure::PairFailed;
        return;
      }
      continue;
    }
    result.table.push_back(std::move(row.errors));
    result.extras.push_back(row.extra);
    result.pixels.push_back(row.pixels);
    result.predictionHoles.push_back(row.predictionHoles);
    result.scored.push_back(i);
  }
}

namespace {

// evaluatePairs once the result holds the names and files; memory that runs out is reported as
// the pair at hand's.
void evaluateListed(const std::vector<std::string>& groundTruthPaths,
                    const std::vector<std::string>& predictionPaths,
                    const EvaluationOptions& options, DirectoryEvaluation& result) {
  try {
    std::vector<PairRow> rows;
    if (!scorePairs(groundTruthPaths, predictionPaths, options, rows, &result.profile)) {
      result.failure = DirectoryFailure::Cancelled;
      return;
    }
    assembleRows(rows, options.stopAtFirstFailure, result);
  } catch (const std::exception&) {  // memory ran out for the rows or the table
    // What was put together goes, so that the one entry that says why fits.
    const size_t at = result.table.size() + result.failed.size();
    // Fresh vectors are assigned because clear() would keep the capacity and free nothing. Names,
    // files and counts stay. `at` was taken first: with 5 rows in the table and 1 failed it points
    // at pair 6.
    result.failed = std::vector<FailedPair>();
    result.table = ErrorTable();
    result.extras = std::vector<ExtraMetrics>();
    result.pixels = std::vector<size_t>();
    result.predictionHoles = std::vector<uint64_t>();
    result.scored = std::vector<size_t>();
    result.failed.push_back({at, PairFailure::OutOfMemory, "out of memory", 0, 0});
    result.failure = DirectoryFailure::PairFailed;
  }
}

}  // namespace

void evaluatePairs(std::vector<std::string> groundTruthPaths,
                   std::vector<std::string> predictionPaths, std::vector<std::string> names,
                   const EvaluationOptions& options, DirectoryEvaluation& result) {
  result = DirectoryEvaluation();
  const size_t n = groundTruthPaths.size();
  // The counts are set before the checks, so a mismatch can be reported with both numbers.
  result.groundTruthCount = static_cast<int>(n);
  result.predictionCount = static_cast<int>(predictionPaths.size());
  // Checked before the empty case: no ground truths against 3 predictions is a CountMismatch, not
  // NoPairs.
  if (n != predictionPaths.size() || n != names.size()) {
    result.failure = DirectoryFailure::CountMismatch;
    return;
  }
  if (n == 0) {
    result.failure = DirectoryFailure::NoPairs;
    return;
  }
  result.names = std::move(names);
  result.groundTruthFiles = std::move(groundTruthPaths);
  result.predictionFiles = std::move(predictionPaths);
  // The lists are passed by reference from inside the result, which works because evaluateListed
  // never changes these members, even when it drops the table.
  evaluateListed(result.groundTruthFiles, result.predictionFiles, options, result);
}

void evaluateDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                         const EvaluationOptions& options, DirectoryEvaluation& result) {
  result = DirectoryEvaluation();
  try {
    DirectoryPairs pairs;
    pairDirectories(groundTruthDir, predictionDir, pairs);
    result.failure = pairs.failure;
    result.listingError = pairs.listing.listingError;
    result.groundTruthCount = pairs.listing.groundTruthCount;
    result.predictionCount = pairs.listing.predictionCount;
    // The listing error and both counts are already copied, so a failed pairing still reports
    // them.
    if (pairs.failure != DirectoryFailure::None) return;
    result.names = std::move(pairs.names);
    // Only the file names move into the result. The full paths stay in `pairs`, which has to live
    // until the scoring below has ended.
    result.groundTruthFiles = std::move(pairs.listing.groundTruthFiles);
    result.predictionFiles = std::move(pairs.listing.predictionFiles);
    evaluateListed(pairs.groundTruthPaths, pairs.predictionPaths, options, result);
  } catch (const std::exception&) {  // memory ran out for the listing
    // Starting over releases whatever was already stored, so the result keeps no names, only one
    // entry at index 0.
    result = DirectoryEvaluation();
    result.failed.push_back({0, PairFailure::OutOfMemory, "out of memory", 0, 0});
    result.failure = DirectoryFailure::PairFailed;
  }
}

}  // namespace grendlock
