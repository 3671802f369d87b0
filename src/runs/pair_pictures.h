// The four pictures of scored pairs drawn from their files as the command line draws its
// products, encoded as PNG files, many pairs at once: what a report shows of its chosen pairs.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "png_output.h"

namespace grendlock {

// One pair's pictures as PNG files, or why it couldn't be drawn.
struct DrawnPair {
  // The ground truth and the prediction as saved, drawn with the ground truth's largest depth as
  // the scale (depth_orig), the filled prediction at that scale (depth_ipol), the error classes
  // of the filled prediction against the ground truth (errors_img).
  std::string groundTruth, prediction, filled, errors;

  // A failure: the file that failed (or empty when the pair's sizes differ), the system's error
  // (0 when the file was read and not decoded) and the reason, as loading the file words it,
  // without the path.
  bool failed = false;
  std::string path;
  int error = 0;
  std::string reason;
};

// The pictures of each (ground truth, prediction) pair of paths, in order, on up to `workers`
// threads (fewer when no more can be started), encoded by `encoding`, each PNG then handed to
// `finish` (when given) on the thread that encoded it. A pair's failure is recorded in its
// DrawnPair; only memory that runs out throws (std::bad_alloc), in `finish` as well.
std::vector<DrawnPair> drawPairs(const std::vector<std::pair<std::string, std::string>>& paths,
                                 unsigned workers, const PngEncoding& encoding,
                                 const std::function<void(std::string& png)>& finish = nullptr);

}  // namespace grendlock
