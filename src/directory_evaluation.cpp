// Directory evaluation over the shared pair evaluation, in the command line's order.
#include "directory_evaluation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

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

// One pair's outcome, kept until the table is put together in pair order.
struct PairSlot {
  PairFailure failure = PairFailure::None;
  std::string reason;
  int32_t width = 0;
  int32_t height = 0;
  ErrorVector errors;
  ExtraMetrics extra;
  size_t pixels = 0;
  uint64_t predictionHoles = 0;
};

// What the workers share: the next pair to take, the first failure seen, the pairs done.
class PairQueue {
 public:
  PairQueue(const std::string& gtDir, const std::string& predDir, const DirectoryEvaluation& run,
            const EvaluationOptions& options, std::vector<PairSlot>& slots)
      : gtDir_(gtDir),
        predDir_(predDir),
        run_(run),
        stop_(options.stopAtFirstFailure),
        protocol_(options.protocol),
        slots_(slots),
        firstFailure_(slots.size()) {}

  // Takes pairs in order until none is left, one is known to fail before them, or the run is
  // cancelled. Pairs are taken in increasing order, so every pair before a failing one is scored.
  void work() {
    PairResult pair;  // reused: its buffers are released and remade pair by pair
    for (;;) {
      if (cancelled_.load()) break;
      const size_t i = next_.fetch_add(1);
      if (i >= slots_.size() || (stop_ && i > firstFailure_.load())) break;
      PairSlot& slot = slots_[i];
      try {
        evaluatePair(gtDir_ + run_.groundTruthFiles[i], predDir_ + run_.predictionFiles[i], pair,
                     false, &slot.extra, protocol_);
        if (pair.groundTruth) noteSize(pair.groundTruth->pixelCount());
        slot.failure = pair.failure;
        if (pair.failure == PairFailure::None) {
          slot.errors = pair.errors;
          slot.pixels = pair.pixels;
          slot.predictionHoles = pair.predictionHoles;
        } else {
          slot.reason = pair.reason;
          slot.width = pair.groundTruth ? pair.groundTruth->width : 0;
          slot.height = pair.groundTruth ? pair.groundTruth->height : 0;
        }
      } catch (const std::exception&) {  // the slot's own copies
        slot.failure = PairFailure::OutOfMemory;
        slot.reason.clear();
      }
      if (slot.failure != PairFailure::None && stop_) {
        size_t seen = firstFailure_.load();
        while (i < seen && !firstFailure_.compare_exchange_weak(seen, i)) {
        }
      }
      done_.fetch_add(1);
    }
  }

  size_t done() const { return done_.load(); }
  size_t firstFailure() const { return firstFailure_.load(); }
  void cancel() { cancelled_.store(true); }

 private:
  void noteSize(size_t pixels) {
    size_t seen = largest_.load();
    while (pixels > seen) {
      if (largest_.compare_exchange_weak(seen, pixels)) {
        keepImagesOnTheHeap(pixels);
        return;
      }
    }
  }

  const std::string& gtDir_;
  const std::string& predDir_;
  const DirectoryEvaluation& run_;
  const bool stop_;
  const Protocol& protocol_;
  std::vector<PairSlot>& slots_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> firstFailure_;
  std::atomic<size_t> done_{0};
  std::atomic<size_t> largest_{0};
  std::atomic<bool> cancelled_{false};
};

// Runs the queue on `workers` threads (or on this one), calling `progress` meanwhile. False when
// it was cancelled.
bool runQueue(PairQueue& queue, size_t total, const EvaluationOptions& options) {
  if (options.workers <= 1 && !options.progress) {
    queue.work();
    return true;
  }
  std::mutex mutex;
  std::condition_variable finished;
  size_t running = 0;
  std::vector<std::thread> threads;
  const unsigned workers = std::max(1u, options.workers);
  for (unsigned k = 0; k < workers; ++k) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ++running;
    }
    try {
      threads.emplace_back([&] {
        queue.work();
        const std::lock_guard<std::mutex> lock(mutex);
        --running;
        finished.notify_all();
      });
    } catch (const std::exception&) {  // no more threads: go on with those there are
      const std::lock_guard<std::mutex> lock(mutex);
      --running;
      break;
    }
  }
  bool cancelled = false;
  if (threads.empty()) {
    queue.work();
  } else {
    std::unique_lock<std::mutex> lock(mutex);
    while (running != 0) {
      finished.wait_for(lock, std::chrono::milliseconds(100));
      if (options.progress && !cancelled) {
        lock.unlock();
        if (!options.progress(queue.done(), total)) {
          cancelled = true;
          queue.cancel();
        }
        lock.lock();
      }
    }
  }
  for (std::thread& t : threads) t.join();
  if (!cancelled && options.progress) cancelled = !options.progress(queue.done(), total);
  return !cancelled;
}

}  // namespace

void evaluateDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                         const EvaluationOptions& options, DirectoryEvaluation& result) {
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
    std::vector<PairSlot> slots(n);
    PairQueue queue(gtDir, predDir, result, options, slots);
    if (!runQueue(queue, n, options)) {
      result.failure = DirectoryFailure::Cancelled;
      return;
    }
    result.table.reserve(n);
    result.extras.reserve(n);
    result.pixels.reserve(n);
    result.predictionHoles.reserve(n);
    result.scored.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      current = i;
      PairSlot& slot = slots[i];
      if (slot.failure != PairFailure::None) {
        result.failed.push_back({i, slot.failure, std::move(slot.reason), slot.width, slot.height});
        if (options.stopAtFirstFailure) {
          result.failure = DirectoryFailure::PairFailed;
          return;
        }
        continue;
      }
      result.table.push_back(std::move(slot.errors));
      result.extras.push_back(slot.extra);
      result.pixels.push_back(slot.pixels);
      result.predictionHoles.push_back(slot.predictionHoles);
      result.scored.push_back(i);
    }
  } catch (const std::exception&) {  // memory ran out for the names or the table
    result.failed.push_back({current, PairFailure::OutOfMemory, "out of memory", 0, 0});
    result.failure = DirectoryFailure::PairFailed;
  }
}
