// The end-to-end tests' fixture: a scratch root with the two input directories that the built
// tool runs on, and the texts and products of a run.
#pragma once

#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"

namespace fixtures {

using Names = std::vector<std::string>;

inline const char kStatsFailure[] = "ERROR: Couldn't generate/store output statistics!";
// The lines that end every failed run.
inline const std::string kFailureTail =
    "An error occured while processing your results.\n"
    "Please make sure that the data in your result directory has the right format (compare to "
    "prediction/lumbrix_val)\n";
inline const Names kProductDirs = {"errors_out", "errors_img", "depth_orig", "depth_ipol",
                                   "image_0"};

// For a run of the one pair "a" whose output directory can't be written to: each directory with
// the line that ends the run, or "" where the run goes on and the failure is not reported (the
// ground-truth copy).
inline const std::vector<std::pair<std::string, std::string>> kBlockedOutputLines = {
    {"errors_out", kStatsFailure},
    {"errors_img", "ERROR: Couldn't read: a.png"},
    {"depth_orig", "ERROR: Couldn't read: a.png"},
    {"depth_ipol", "ERROR: Couldn't read: a.png"},
    {"image_0", ""}};

inline bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Child hook: the tool is killed after `seconds`, so that a run that blocks fails its test
// instead of hanging the suite (the alarm survives exec).
inline std::function<void()> timeout(unsigned seconds = 20,
                                     const std::function<void()>& also = {}) {
  return [seconds, also] {
    if (also) also();
    ::alarm(seconds);
  };
}

// Depths in [100, 200) with a prediction off by up to 8: every metric below 10, so the error
// text keeps its nine 9-byte fields, while the error classes vary enough to defeat compression;
// two seeds give two versions of a pair that differ in every product.
inline void writeNoisyPair(const std::string& gtPath, const std::string& predPath, size_t w,
                           size_t h, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> base(100 * 256, 200 * 256 - 1);
  std::uniform_int_distribution<int> offset(-8 * 256, 8 * 256);
  std::vector<uint16_t> truth(w * h), prediction(w * h);
  for (size_t k = 0; k < w * h; ++k) {
    truth[k] = static_cast<uint16_t>(base(rng));
    prediction[k] = static_cast<uint16_t>(truth[k] + offset(rng));
  }
  writeGray16(gtPath, w, h, truth);
  writeGray16(predPath, w, h, prediction);
}

// A scratch root holding the two input directories; the tool runs from the root, as
// `grendlock gt pred` unless other names are given.
struct Scratch {
  explicit Scratch(std::string gtArg = "gt", std::string predArg = "pred")
      : gtArg(std::move(gtArg)), predArg(std::move(predArg)) {
    makeDir(gt());
    makeDir(pred());
  }

  std::string gt(const std::string& name = "") const { return root / gtArg + "/" + name; }
  std::string pred(const std::string& name = "") const { return root / predArg + "/" + name; }
  std::string product(const std::string& dir, const std::string& prefix) const {
    return pred(dir + "/" + prefix + (dir == "errors_out" ? ".txt" : ".png"));
  }
  std::string stats() const { return pred("stats_depth.txt"); }

  // Flat maps of one size in both directories, under the same name (samples are depth x 256).
  void pair(const std::string& name, size_t w, size_t h, double gtDepth, double predDepth) const {
    writeFlat16(gt(name), w, h, static_cast<uint16_t>(gtDepth * 256.0));
    writeFlat16(pred(name), w, h, static_cast<uint16_t>(predDepth * 256.0));
  }
  // ... of 3 x 2.
  void pair(const std::string& name, double gtDepth, double predDepth) const {
    pair(name, 3, 2, gtDepth, predDepth);
  }

  Names args() const { return {"grendlock", gtArg, predArg}; }
  Result run(const std::function<void()>& inChild = {}) const {
    return runTool(args(), root.path(), inChild);
  }

  TempDir root;
  std::string gtArg, predArg;
};

}  // namespace fixtures
