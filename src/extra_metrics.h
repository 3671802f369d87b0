// The accuracies that depth-estimation tables publish beside the nine metrics, in double, on the
// very pixels and filled prediction that the nine score.
#pragma once

#include "depth_image.h"

constexpr int kExtraMetricCount = 5;
// The extra metrics' names, in ExtraMetrics' order.
extern const char* const kExtraMetricNames[kExtraMetricCount];

// Over the pixels where the ground truth g is valid, with p the filled prediction there:
// deltaK is the share where max(g / p, p / g) < 1.25^K (a p that is still a hole is outside),
// log10Mae the mean |log10 g - log10 p| and sqRel the mean (g - p)^2 / g. A hole in p counts
// as the depth it holds (-1), as in the nine. Sums in double, in row-major order.
struct ExtraMetrics {
  double delta1 = 0.0;
  double delta2 = 0.0;
  double delta3 = 0.0;
  double log10Mae = 0.0;
  double sqRel = 0.0;
};

// False when the sizes differ or no ground-truth depth is valid; `extra` is then untouched.
bool computeExtraMetrics(const DepthImage& groundTruth, const DepthImage& prediction,
                         ExtraMetrics& extra);
