// The directory check over the evaluation's listing and workers.
#include "directory_check.h"

#include <algorithm>
#include <functional>
#include <new>

namespace grendlock {

namespace {

// A slot for each pair `keep` holds, in pair order, each filled by its pair's worker alone.
void keepThumbnails(const std::vector<bool>& keep, DirectoryCheck& result) {
  // For keep = {true, false, true} the slots become {0, -1, 1} and two thumbnails are allocated.
  result.thumbnailSlot.assign(keep.size(), -1);
  int64_t slots = 0;
  for (size_t i = 0; i < keep.size(); ++i)
    if (keep[i]) result.thumbnailSlot[i] = slots++;
  // Allocated at full size before any worker starts: workers hold pointers to the elements, which
  // a later resize would invalidate.
  result.thumbnails.assign(static_cast<size_t>(slots), PairThumbnails());
}

}  // namespace

// Runs pairs and leftover files as one range of tasks: indices below `pairs` are pairs, the rest
// files of the longer side. With 5 ground truths and 3 predictions there are 3 pairs and 2
// unpaired files, and task 4 checks the ground truth at position 4 into unpaired[1].
void checkDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                      const EvaluationOptions& options, DirectoryCheck& result,
                      const ThumbnailChoice& keep) {
  result = DirectoryCheck();
  const std::string gtDir = groundTruthDir + "/";
  const std::string predDir = predictionDir + "/";
  DirectoryListing listing;
  listDirectories(gtDir, predDir, listing);
  result.failure = listing.failure;
  result.listingError = listing.listingError;
  // The names are moved over even when the listing failed, so the caller sees what was found.
  result.groundTruthFiles = std::move(listing.groundTruthFiles);
  result.predictionFiles = std::move(listing.predictionFiles);
  if (result.failure != DirectoryFailure::None) return;
  const size_t gtCount = result.groundTruthFiles.size();
  const size_t predCount = result.predictionFiles.size();
  const size_t pairs = std::min(gtCount, predCount);
  const bool groundTruthLonger = gtCount > predCount;
  // Both vectors get their final size here, so each task writes to its own element and needs no
  // lock.
  result.pairs.resize(pairs);
  result.unpaired.resize(std::max(gtCount, predCount) - pairs);
  // The vector that `keep` returns sets the length of thumbnailSlot, which the task reads at every
  // pair index. It must therefore hold one entry per pair.
  keepThumbnails(keep ? keep(pairs) : std::vector<bool>(pairs, true), result);
  HeapForImages heap;
  const std::function<bool(size_t)> task = [&](size_t i) {
    try {
      if (i < pairs) {
        PairCheck& pair = result.pairs[i];
        const int64_t slot = result.thumbnailSlot[i];
        checkPair(gtDir + result.groundTruthFiles[i], predDir + result.predictionFiles[i], pair,
                  nullptr, slot < 0 ? nullptr : &result.thumbnails[static_cast<size_t>(slot)]);
        if (pair.statistics.measured) heap.note(pair.statistics.pixels);
      } else {
        const std::string path = groundTruthLonger ? gtDir + result.groundTruthFiles[i]
                                                   : predDir + result.predictionFiles[i];
        checkFile(path, result.unpaired[i - pairs]);
      }
    } catch (const std::bad_alloc&) {  // only the paths: the checks catch their own
      (i < pairs ? result.pairs[i].groundTruth : result.unpaired[i - pairs]).problem =
          FileProblem::OutOfMemory;
    }
    // A bad file is a result, not a reason to stop, so the task never ends the run itself. That
    // lets a false from runPairs be read as a cancellation.
    return true;
  };
  if (!runPairs(pairs + result.unpaired.size(), options, task))
    result.failure = DirectoryFailure::Cancelled;
}

// Lets scorePairs drive the run and hands it a scorer that checks each pair first, then scores the
// images the check decoded.
bool checkAndScoreDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                              const EvaluationOptions& options, DirectoryPairs& pairs,
                              DirectoryCheck& check, std::vector<PairRow>& rows,
                              std::optional<ErrorProfile>* profile) {
  pairs = DirectoryPairs();
  check = DirectoryCheck();
  rows.clear();
  pairDirectories(groundTruthDir, predictionDir, pairs);
  // True here only means not cancelled: the caller has to look at pairs.failure before using the
  // rows.
  if (pairs.failure != DirectoryFailure::None) return true;
  // Copied, not moved, because `pairs` is handed back to the caller with its own listing.
  check.groundTruthFiles = pairs.listing.groundTruthFiles;
  check.predictionFiles = pairs.listing.predictionFiles;
  check.pairs.resize(pairs.names.size());
  keepThumbnails(std::vector<bool>(pairs.names.size(), true), check);
  // Called from several workers at once. It writes only to the check's entries for pair i, and the
  // locals it captures by reference outlive scorePairs.
  const PairScorer scorer = [&](size_t i, PairResult& pair, ExtraMetrics* extra,
                                PairProfile* pairProfile) {
    CheckedImages images;
    // Every pair was given a slot above, so the index is never -1 here.
    checkPair(pairs.groundTruthPaths[i], pairs.predictionPaths[i], check.pairs[i], &images,
              &check.thumbnails[static_cast<size_t>(check.thumbnailSlot[i])]);
    if (images.groundTruth && images.prediction) {
      // The check counted the ground truth's valid depths: the scored pixels, at most.
      if (pairProfile != nullptr) pairProfile->expect(check.pairs[i].statistics.groundTruthValid);
      scoreLoadedPair(std::move(*images.groundTruth), std::move(*images.prediction),
                      images.predictionHoles, pair, extra, pairProfile);
    } else {  // a pair the check could not decode: the evaluation's own reading says why
      // Frees an image the check may have decoded before evaluatePair reads both files again, so
      // the two sets are not held together.
      images = CheckedImages();
      evaluatePair(pairs.groundTruthPaths[i], pairs.predictionPaths[i], pair, false, extra,
                   Protocol(), pairProfile);
    }
  };
  // The scorer applies no protocol and the check needs every pair, so both settings are overridden
  // in a copy and the caller's options stay as they are.
  EvaluationOptions all = options;
  all.stopAtFirstFailure = false;  // the check looks at every pair
  all.protocol = Protocol();
  if (scorePairs(pairs.groundTruthPaths, pairs.predictionPaths, all, rows, profile, &scorer))
    return true;
  check.failure = DirectoryFailure::Cancelled;
  return false;
}

}  // namespace grendlock
