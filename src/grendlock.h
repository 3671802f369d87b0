// The command line's run: eval and its stages with their console lines, over the shared core.
#pragma once

#include <string>

#include "depth_image.h"
#include "evaluation.h"
#include "file_system.h"
#include "metrics.h"

namespace grendlock {

// The whole run over the PNG files of both directories, paired by sorted position. True only
// when the summary was written; the first failing pair ends the run.
bool eval(std::string gt_dir, std::string prediction_dir);

// computeMetrics for the command line: prints its message and throws the int 1 when the sizes
// differ or no ground-truth depth is valid.
ErrorVector depthError(const DepthImage& groundTruth, const DepthImage& prediction);

// Stages of eval, each usable alone, in the prediction directory held open: whatever links it
// holds, nothing is written outside its own output directories and files, each written as a
// whole (see replaceFile).
// makeOutputDirectories also removes the temporaries that killed runs left there.
void makeOutputDirectories(const Directory& predictionDir);
// Writes the five products of a pair (eval asks for the first 20 pairs' only), the ground-truth
// copy from `groundTruthBytes`, the bytes the pair was loaded from. False (after its message)
// when the error text can't be written; throws when an image can't be; a failed copy is not
// reported.
bool writeProducts(const std::string& prefix, const Directory& predictionDir,
                   const DepthImage& groundTruth, const DepthImage& prediction,
                   const DepthImage& interpolated, const ErrorVector& errors,
                   const std::string& groundTruthBytes);
// Console means and stats_depth.txt, replaced as a whole. False (after its message) when the
// table is empty or the file can't be written; an earlier file then stays as it was.
bool writeSummary(const ErrorTable& table, const Directory& predictionDir);

enum class Outcome { Evaluated, Failed, Usage };

// What the program does with its command line; main maps the outcome to the exit status. A
// standard output that fails is reported once, on standard error, and makes a run Failed,
// though the run goes on to its end and writes its statistics.
Outcome run(int argc, char** argv);

}  // namespace grendlock
