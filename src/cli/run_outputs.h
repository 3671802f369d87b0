// The command line's files in the prediction directory: the output directories, each pair's
// products and the summary.
#pragma once

#include <string>

#include "depth_image.h"
#include "file_system.h"
#include "metrics.h"

namespace grendlock {

// Each works in the prediction directory held open: whatever links it holds, nothing is written
// outside its own output directories and files, each written as a whole (see replaceFile).

// Makes the output directories, and removes the temporaries that killed runs left there.
void makeOutputDirectories(const Directory& predictionDir);

// Writes the five products of a pair, the ground-truth copy from `groundTruthBytes`, the bytes
// the pair was loaded from. False (after its message) when the error text can't be written;
// throws when an image can't be; a failed copy is not reported.
bool writeProducts(const std::string& prefix, const Directory& predictionDir,
                   const DepthImage& groundTruth, const DepthImage& prediction,
                   const DepthImage& interpolated, const ErrorVector& errors,
                   const std::string& groundTruthBytes);

// Console means and stats_depth.txt, replaced as a whole. False (after its message) when the
// table is empty or the file can't be written; an earlier file then stays as it was.
bool writeSummary(const ErrorTable& table, const Directory& predictionDir);

}  // namespace grendlock
