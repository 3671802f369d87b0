// The worker pool every run over pairs shares (the directory evaluation, the check, the pictures,
// the array batch), and the heap choice its workers make together.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace grendlock {

struct EvaluationOptions;

// Runs task(i) for every i below `count` on options.workers threads (on the calling thread for
// one and no progress), each task started in increasing order of i, calling options.progress as
// evaluateDirectories does. A task that returns false asks for no task after its own: tasks
// before it still all run. False when the progress callback cancelled the run.
bool runPairs(size_t count, const EvaluationOptions& options,
              const std::function<bool(size_t i)>& task);

// glibc maps every block at or above its threshold afresh, and raises the threshold only to the
// size of a mapped block freed (and the heap's trim threshold to twice that), so the images of a
// pair would be mapped anew for every pair, each page faulting again: a third of the run on the
// machines measured. Freeing one block of four images' size first, once for each new largest
// size, lets a pair's images (and the decoder's rows) come from the heap and stay there for the
// next pair. Harmless with other allocators. Shared by the workers of one run.
class HeapForImages {
 public:
  void note(size_t pixels);

 private:
  std::atomic<size_t> largest_{0};
};

}  // namespace grendlock
