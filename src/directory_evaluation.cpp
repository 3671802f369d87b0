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

namespace grendlock {

namespace {

// One pair's outcome, kept until the table is put together in pair order.
struct PairSlot {
  // A slot whose pair was never run keeps None and zero sizes, so None alone doesn't show that a
  // pair was scored.
  PairFailure failure = PairFailure::None;
  std::string reason;
  int32_t width = 0;
  int32_t height = 0;
  ErrorVector errors;
  ExtraMetrics extra;
  size_t pixels = 0;
  uint64_t predictionHoles = 0;
};

// What the workers share: the next task to take, the first that asked to stop, the tasks done.
class TaskQueue {
 public:
  // Only a reference to `task` is kept, so the function must outlive the queue. Starting
  // firstStop_ at `count` puts no index out of reach until a task stops.
  TaskQueue(size_t count, const std::function<bool(size_t)>& task)
      : count_(count), task_(task), firstStop_(count) {}

  // Takes tasks in order until none is left, one before them asked to stop, or the run is
  // cancelled. Tasks are taken in increasing order, so every task before a stopping one runs.
  void work() {
    for (;;) {
      if (cancelled_.load()) break;
      // The atomic add gives each index to one worker only. A worker that finds nothing left has
      // still added one, so next_ can end above count_.
      const size_t i = next_.fetch_add(1);
      if (i >= count_ || i > firstStop_.load()) break;
      if (!task_(i)) {
        // Keeps the smallest stopping index. If task 5 stops and then task 3, firstStop_ goes to 5
        // and then 3; in the other order 5 < 3 fails and 3 stays. A failed exchange reloads
        // `seen`, so the test runs again on the newest value.
        size_t seen = firstStop_.load();
        while (i < seen && !firstStop_.compare_exchange_weak(seen, i)) {
        }
      }
      done_.fetch_add(1);
    }
  }

  size_t done() const { return done_.load(); }
  // Read only before a task is taken, so tasks already running still finish.
  void cancel() { cancelled_.store(true); }

 private:
  const size_t count_;
  const std::function<bool(size_t)>& task_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> firstStop_;
  std::atomic<size_t> done_{0};
  std::atomic<bool> cancelled_{false};
};

}  // namespace

void HeapForImages::note(size_t pixels) {
  size_t seen = largest_.load();
  while (pixels > seen) {
    // When several threads note the same new size, one wins the exchange and allocates; the others
    // get the raised value in `seen` and leave.
    if (largest_.compare_exchange_weak(seen, pixels)) {
      // With glibc, freeing a block that came from mmap raises the mmap threshold up to a limit,
      // so later buffers of that size can be reused from the heap instead of being mapped afresh.
      // 500000 pixels ask for 8000000 + 65536 bytes. The volatile pointer keeps the compiler from
      // dropping the unused pair of calls.
      void* volatile block = std::malloc(4 * pixels * sizeof(float) + (size_t{1} << 16));
      std::free(block);
      return;
    }
  }
}

void listDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                     DirectoryListing& listing) {
  listing = DirectoryListing();
  const NameList groundTruthNames(groundTruthDir);
  const NameList predictionNames(predictionDir);
  listing.groundTruthCount = groundTruthNames.count();
  listing.predictionCount = predictionNames.count();
  // A negative count marks a directory that couldn't be listed. The ground truth is tested first,
  // so it is the one reported when both fail.
  if (groundTruthNames.count() < 0) {
    listing.failure = DirectoryFailure::GroundTruthListing;
    listing.listingError = groundTruthNames.error();
    return;
  }
  if (predictionNames.count() < 0) {
    listing.failure = DirectoryFailure::PredictionListing;
    listing.listingError = predictionNames.error();
    return;
  }
  listing.groundTruthFiles.reserve(static_cast<size_t>(groundTruthNames.count()));
  for (int i = 0; i < groundTruthNames.count(); ++i)
    listing.groundTruthFiles.emplace_back(groundTruthNames.name(i));
  listing.predictionFiles.reserve(static_cast<size_t>(predictionNames.count()));
  for (int i = 0; i < predictionNames.count(); ++i)
    listing.predictionFiles.emplace_back(predictionNames.name(i));
}

bool runPairs(size_t count, const EvaluationOptions& options,
              const std::function<bool(size_t i)>& task) {
  TaskQueue queue(count, task);
  // A progress callback needs the calling thread free to report, so even a single worker then gets
  // a thread of its own.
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
      // Counted before the thread exists, so its own decrement can't come first and let the wait
      // below end early.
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
  // Not even one thread could be started, so the calling thread does all the work and progress is
  // called only once, at the end.
  if (threads.empty()) {
    queue.work();
  } else {
    std::unique_lock<std::mutex> lock(mutex);
    while (running != 0) {
      // The timeout sets the pace of the progress calls; a worker that ends wakes the wait sooner.
      // The loop tests `running` again, so a spurious wakeup does no harm.
      finished.wait_for(lock, std::chrono::milliseconds(100));
      if (options.progress && !cancelled) {
        // The callback runs without the lock, so that workers can sign off while it takes its
        // time.
        lock.unlock();
        if (!options.progress(queue.done(), count)) {
          cancelled = true;
          queue.cancel();
        }
        lock.lock();
      }
    }
  }
  for (std::thread& t : threads) t.join();
  // A last report after the join carries the final count. Answering false here still makes the run
  // count as cancelled, though no task is left.
  if (!cancelled && options.progress) cancelled = !options.progress(queue.done(), count);
  return !cancelled;
}

void evaluateDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                         const EvaluationOptions& options, DirectoryEvaluation& result) {
  result = DirectoryEvaluation();
  // The pair being put into the table, for the handler at the end; a failure before that loop is
  // reported at index 0.
  size_t current = 0;
  try {
    const std::string gtDir = groundTruthDir + "/";
    const std::string predDir = predictionDir + "/";
    DirectoryListing listing;
    listDirectories(gtDir, predDir, listing);
    result.groundTruthCount = listing.groundTruthCount;
    result.predictionCount = listing.predictionCount;
    if (listing.failure != DirectoryFailure::None) {
      result.failure = listing.failure;
      result.listingError = listing.listingError;
      return;
    }
    if (listing.groundTruthFiles.size() != listing.predictionFiles.size()) {
      result.failure = DirectoryFailure::CountMismatch;
      return;
    }
    const size_t n = listing.groundTruthFiles.size();
    if (n == 0) {
      result.failure = DirectoryFailure::NoPairs;
      return;
    }
    result.names.reserve(n);
    // Only the last extension goes: "a.b.png" gives "a.b". This must come before the file names
    // are moved out of the listing.
    for (const std::string& name : listing.groundTruthFiles)
      result.names.push_back(name.substr(0, name.rfind('.')));
    result.groundTruthFiles = std::move(listing.groundTruthFiles);
    result.predictionFiles = std::move(listing.predictionFiles);
    // Sized once before the workers start, and task i writes only slot i, so the slots need no
    // lock.
    std::vector<PairSlot> slots(n);
    HeapForImages heap;
    const bool stop = options.stopAtFirstFailure;
    const bool profiled = options.profileBinWidth > 0.0;
    std::optional<ProfileMerger> merger;
    if (profiled) merger.emplace(options.profileBinWidth, 2 * std::max(2u, options.workers));
    const std::function<bool(size_t)> task = [&](size_t i) {
      PairSlot& slot = slots[i];
      // Released and remade pair by pair; a worker's buffers come back from the heap.
      PairResult pair;
      std::optional<PairProfile> profile;
      // Declared after `pair` and `profile`, so it is destroyed before them and its pointer is
      // still good. It runs after the try block has settled slot.failure, and a failed pair hands
      // over null.
      struct GiveProfile {  // every pair reaches the merger, whatever happens to it
        std::optional<ProfileMerger>& merger;
        std::optional<PairProfile>& profile;
        const PairSlot& slot;
        size_t i;
        ~GiveProfile() {
          if (merger)
            merger->add(i, profile && slot.failure == PairFailure::None ? &*profile : nullptr);
        }
      } give{merger, profile, slot, i};
      try {
        if (profiled) profile.emplace(options.profileBinWidth, options.profilePositions);
        evaluatePair(gtDir + result.groundTruthFiles[i], predDir + result.predictionFiles[i], pair,
                     false, &slot.extra, options.protocol, profile ? &*profile : nullptr);
        if (pair.groundTruth) heap.note(pair.groundTruth->pixelCount());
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
      return !(stop && slot.failure != PairFailure::None);
    };
    if (!runPairs(n, options, task)) {
      result.failure = DirectoryFailure::Cancelled;
      return;
    }
    if (merger) result.profile = merger->take();
    result.table.reserve(n);
    result.extras.reserve(n);
    result.pixels.reserve(n);
    result.predictionHoles.reserve(n);
    result.scored.reserve(n);
    // With stopAtFirstFailure, slots past the first failure may never have been run, but the loop
    // returns before reading them. If pair 5 fails early and pair 3 later, only 3 is listed and
    // rows 0 to 2 stay in the table.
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
      // Failed pairs leave no row, so rows and pairs can drift apart: if pair 1 of three fails,
      // `scored` is {0, 2}.
      result.scored.push_back(i);
    }
  } catch (const std::exception&) {  // memory ran out for the names or the table
    result.failed.push_back({current, PairFailure::OutOfMemory, "out of memory", 0, 0});
    result.failure = DirectoryFailure::PairFailed;
  }
}

}  // namespace grendlock
