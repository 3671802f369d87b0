// The evaluation run: command line, pairing loop, metrics, per-image products and summary.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "depth_image.h"

// Nine metrics of one pair, always in this order: mae, rmse, inverse mae, inverse rmse,
// log mae, log rmse, scale invariant log, abs relative, squared relative.
using ErrorVector = std::vector<float>;
// The error vectors of all evaluated pairs, in evaluation order.
using ErrorTable = std::vector<ErrorVector>;

// scandir filter: 1 for a name whose text from its last "." on is exactly ".png", else 0.
int png_select(const struct dirent* entry);

// The whole run over the PNG files of both directories, paired by sorted position. True only
// when the summary was written; the first failing pair ends the run.
bool eval(std::string gt_dir, std::string prediction_dir);

// Metrics of the prediction over the pixels where the ground truth is valid. Prints its
// message and throws the int 1 when the sizes differ or no ground-truth depth is valid.
ErrorVector depthError(const DepthImage& groundTruth, const DepthImage& prediction);

// Column statistics of the error table, all sums in float and in table order.
float statMean(const ErrorTable& table, int i);  // NaN when empty
float statWeightedMean(const ErrorTable& table, int i,
                       int w);                  // sum(i) / sum(w), or sum(i) when sum(w) < 1
float statMin(const ErrorTable& table, int i);  // smallest non-NaN, NaN if none
float statMax(const ErrorTable& table, int i);  // largest non-NaN, NaN if none

// Stages of eval, each usable alone.
void makeOutputDirectories(const std::string& prediction_dir);
// Writes the five products of pair `index` when it is below 20. False (after its message) when
// the error text can't be written; throws when an image can't be.
bool writeProducts(int index, const std::string& prefix, const std::string& gt_dir,
                   const std::string& prediction_dir, const DepthImage& groundTruth,
                   const DepthImage& prediction, const DepthImage& interpolated,
                   const ErrorVector& errors);
// Console means and stats_depth.txt, replaced as a whole. False (after its message) when the
// table is empty or the file can't be written; an earlier file then stays as it was.
bool writeSummary(const ErrorTable& table, const std::string& prediction_dir);

enum class Outcome { Evaluated, Failed, Usage };

// What the program does with its command line; main maps the outcome to the exit status.
Outcome run(int argc, char** argv);
