// Directory evaluation over the shared pair evaluation, in the command line's order.
#include "directory_evaluation.h"

#include <cstdlib>
#include <exception>

#include "file_system.h"

namespace {

// glibc maps every block at or above its threshold afresh, and raises the threshold only to the
// size of a mapped block freed (and the heap's trim threshold to twice that), so the images of a
// pair would be mapped anew for every pair, each page faulting again: a third of the run on the
// machines measured. Freeing one block of four images' size first lets a pair's images (and the
// decoder's rows) come from the heap and stay there for the next pair, as the command line's
// product writing happens to make them. Harmless with other allocators.
void keepImagesOnTheHeap(size_t pixels) {
  void* volatile block = std::malloc(4 * pixels * sizeof(float) + (size_t{1} << 16));
  std::free(block);
}

}  // namespace

void evaluateDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                         bool stopAtFirstFailure, DirectoryEvaluation& result) {
  result = DirectoryEvaluation();
  size_t current = 0;
  try {
    const std::string gtDir = groundTruthDir + "/";
    const std::string predDir = predictionDir + "/";
    const NameList groundTruthNames(gtDir);
    const NameList predictionNames(predDir);
    result.groundTruthCount = groundTruthNames.count();
    result.predictionCount = predictionNames.count();
    if (groundTruthNames.count() < 0) {
      result.failure = DirectoryFailure::GroundTruthListing;
      result.listingError = groundTruthNames.error();
      return;
    }
    if (predictionNames.count() < 0) {
      result.failure = DirectoryFailure::PredictionListing;
      result.listingError = predictionNames.error();
      return;
    }
    if (groundTruthNames.count() != predictionNames.count()) {
      result.failure = DirectoryFailure::CountMismatch;
      return;
    }
    const int count = groundTruthNames.count();
    if (count == 0) {
      result.failure = DirectoryFailure::NoPairs;
      return;
    }
    const size_t n = static_cast<size_t>(count);
    result.names.reserve(n);
    result.groundTruthFiles.reserve(n);
    result.predictionFiles.reserve(n);
    for (int i = 0; i < count; ++i) {
      const std::string name = groundTruthNames.name(i);
      result.names.push_back(name.substr(0, name.rfind('.')));
      result.groundTruthFiles.push_back(name);
      result.predictionFiles.push_back(predictionNames.name(i));
    }
    result.table.reserve(n);
    result.extras.reserve(n);
    result.scored.reserve(n);
    PairResult pair;  // reused: its buffers are released and remade pair by pair
    size_t largest = 0;
    for (size_t i = 0; i < n; ++i) {
      current = i;
      evaluatePair(gtDir + result.groundTruthFiles[i], predDir + result.predictionFiles[i], pair);
      if (pair.groundTruth && pair.groundTruth->pixelCount() > largest) {
        largest = pair.groundTruth->pixelCount();
        keepImagesOnTheHeap(largest);
      }
      ExtraMetrics extra;
      if (pair.failure == PairFailure::None &&
          !computeExtraMetrics(*pair.groundTruth, *pair.interpolated, extra))
        pair.failure = PairFailure::NoValidGroundTruth;  // unreachable after the nine succeed
      if (pair.failure != PairFailure::None) {
        const int32_t w = pair.groundTruth ? pair.groundTruth->width : 0;
        const int32_t h = pair.groundTruth ? pair.groundTruth->height : 0;
        result.failed.push_back({i, pair.failure, pair.reason, w, h});
        if (stopAtFirstFailure) {
          result.failure = DirectoryFailure::PairFailed;
          return;
        }
        continue;
      }
      result.table.push_back(pair.errors);
      result.extras.push_back(extra);
      result.scored.push_back(i);
    }
  } catch (const std::exception&) {  // memory ran out for the names or the table
    result.failed.push_back({current, PairFailure::OutOfMemory, "out of memory", 0, 0});
    result.failure = DirectoryFailure::PairFailed;
  }
}
