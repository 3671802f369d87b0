// The command line's formats: each pair's error text, the statistics file, the console's mean
// lines and the lines that end a run at a failing pair.
#pragma once

#include <string>
#include <vector>

#include "evaluation.h"
#include "metrics.h"

namespace grendlock {

// Failure to write an error text or the statistics file; the two share one message.
extern const char kOutputFailure[];

// One pair's error text: each value as "%f " on one line, without a line end.
std::string errorText(const ErrorVector& errors);

// The statistics file of a non-empty table: "mean", "min " and "max " lines of each metric.
// `means` receives each column's mean, as the console shows them.
std::string statisticsText(const ErrorTable& table, std::vector<float>& means);

// The console's line for the mean of `metric`, in the stream's default formatting of a double.
std::string meanLine(int metric, float mean);

// The console lines that end the run at the pair `prefix` failing as `failure` (not None);
// the ground truth's size is named when the prediction's format is wrong.
std::vector<std::string> pairFailureLines(PairFailure failure, const std::string& prefix,
                                          int groundTruthWidth, int groundTruthHeight);

}  // namespace grendlock
