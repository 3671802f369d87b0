// The accuracies that depth-estimation tables publish beside the nine metrics, in double, on the
// very pixels and filled prediction that the nine score.
#pragma once

namespace grendlock {

constexpr int kExtraMetricCount = 5;
// The extra metrics' names, in ExtraMetrics' order.
extern const char* const kExtraMetricNames[kExtraMetricCount];

// Over the pixels where the ground truth g is valid, with p the filled prediction there:
// deltaK is the share where max(g / p, p / g) < 1.25^K (a p that is still a hole is outside),
// log10Mae the mean |log10 g - log10 p|, taken as |ln g - ln p| log10 e with the nine's natural
// logarithms, and sqRel the mean (g - p)^2 / g. A hole in p counts as the depth it holds (-1),
// as in the nine. Counts exact; sums in double, in the nine's column-major order. computeMetrics
// (metrics.h) computes them in the nine's pass.
struct ExtraMetrics {
  double delta1 = 0.0;
  double delta2 = 0.0;
  double delta3 = 0.0;
  double log10Mae = 0.0;
  double sqRel = 0.0;
};

}  // namespace grendlock
