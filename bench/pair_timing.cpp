// The core's own cost of one pair's fill and metrics (the prediction's filled copy, made as a
// run makes it, then its score), timed as the Python package's metrics is timed, so that
// bench/python.sh can set them side by side.
// Usage: pair_timing GT.png PRED.png [seconds [extra]]; with "extra", the metrics compute the
// extra accuracies in their pass too, as the package's metrics does by default.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "depth_image.h"
#include "extra_metrics.h"
#include "metrics.h"
#include "png_input.h"

using namespace grendlock;

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "extra") != 0)) {
    std::fprintf(stderr, "usage: pair_timing GT.png PRED.png [seconds [extra]]\n");
    return 1;
  }
  try {
    const DepthImage gt = loadDepth(InputFile(argv[1]));
    const DepthImage prediction = loadDepth(InputFile(argv[2]));
    const double seconds = argc >= 4 ? std::atof(argv[3]) : 0.5;
    ExtraMetrics extra;
    ExtraMetrics* const wanted = argc == 5 ? &extra : nullptr;
    using Clock = std::chrono::steady_clock;
    ErrorVector errors;
    float sink = 0.0f;
    long n = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
      const DepthImage interpolated = DepthImage::filledCopy(prediction);  // as a run does it
      computeMetrics(gt, interpolated, errors, wanted);
      sink += errors[kMae];
      ++n;
      elapsed = Clock::now() - start;
    } while (elapsed.count() < seconds);
    std::printf("%.6f\n", elapsed.count() / static_cast<double>(n) * 1e3);
    return sink == -1.0f ? 2 : 0;  // keeps the loop's work observable
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pair_timing: %s\n", e.what());
    return 1;
  }
}
