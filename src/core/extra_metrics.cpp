// The names of the published accuracies (delta thresholds, log10 error, common squared relative).
#include "extra_metrics.h"

namespace grendlock {

const char* const kExtraMetricNames[kExtraMetricCount] = {"delta1", "delta2", "delta3", "log10_mae",
                                                          "sq_rel"};

}  // namespace grendlock
