// The worker pool every run over pairs shares, and the heap choice its workers make together.
#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "directory_evaluation.h"

namespace grendlock {

namespace {

// What the workers share: the next task to take, the first that asked to stop, the tasks done.
class TaskQueue {
 public:
  TaskQueue(size_t count, const std::function<bool(size_t)>& task)
      : count_(count), task_(task), firstStop_(count) {}

  // Takes tasks in order until none is left, one before them asked to stop, or the run is
  // cancelled. Tasks are taken in increasing order, so every task before a stopping one runs.
  void work() {
    for (;;) {
      if (cancelled_.load()) break;
      // Taken only after the checks, never left once taken: a later pair may wait for every
      // pair before it to have run (the profile's positions do).
      size_t i = next_.load();
      do {
        if (i >= count_ || i > firstStop_.load()) return;
      } while (!next_.compare_exchange_weak(i, i + 1));
      if (!task_(i)) {
        size_t seen = firstStop_.load();
        while (i < seen && !firstStop_.compare_exchange_weak(seen, i)) {
        }
      }
      done_.fetch_add(1);
    }
  }

  size_t done() const { return done_.load(); }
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
    if (largest_.compare_exchange_weak(seen, pixels)) {
      void* volatile block = std::malloc(4 * pixels * sizeof(float) + (size_t{1} << 16));
      std::free(block);
      return;
    }
  }
}

bool runPairs(size_t count, const EvaluationOptions& options,
              const std::function<bool(size_t i)>& task) {
  TaskQueue queue(count, task);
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
        if (!options.progress(queue.done(), count)) {
          cancelled = true;
          queue.cancel();
        }
        lock.lock();
      }
    }
  }
  for (std::thread& t : threads) t.join();
  if (!cancelled && options.progress) cancelled = !options.progress(queue.done(), count);
  return !cancelled;
}

}  // namespace grendlock
