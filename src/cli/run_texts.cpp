// The texts of the command line's files and console lines, each byte as the run has always
// written it.
#include "run_texts.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace grendlock {

// A const at namespace scope is local to its file by default; the extern declaration in
// run_texts.h is what lets run_outputs.cpp link to it.
const char kOutputFailure[] = "ERROR: Couldn't generate/store output statistics!";

namespace {

void appendLine(std::string& text, const char* format, const char* name, float value) {
  char line[128];
  const int n = std::snprintf(line, sizeof line, format, name, static_cast<double>(value));
  // snprintf returns the length the whole text needed, even when cut short: for 200 only the 127
  // characters that fit are appended, without the NUL.
  if (n > 0) text.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

}  // namespace

std::string errorText(const ErrorVector& errors) {
  std::string text;
  // The largest float takes 39 digits before the point, so with sign, point, six decimals and
  // space it needs 48 characters.
  char field[64];
  for (float value : errors) {
    const int n = std::snprintf(field, sizeof field, "%f ", static_cast<double>(value));
    if (n > 0) text.append(field, std::min(static_cast<size_t>(n), sizeof field - 1));
  }
  return text;
}

std::string statisticsText(const ErrorTable& table, std::vector<float>& means) {
  means.clear();
  std::string text;
  // front() of an empty table is undefined, so the count is then 0 and both text and means come
  // back empty.
  const size_t metrics = table.empty() ? 0 : table.front().size();
  for (size_t j = 0; j < metrics; ++j) {
    const int i = static_cast<int>(j);
    means.push_back(statMean(table, i));
    appendLine(text, "mean %s: %f \n", kMetricNames[j], means.back());
    appendLine(text, "min  %s: %f \n", kMetricNames[j], statMin(table, i));
    appendLine(text, "max  %s: %f \n", kMetricNames[j], statMax(table, i));
  }
  return text;
}

// Six significant digits here, six decimals in the file: 0.01234567 shows as 0.0123457 but is
// stored as 0.012346.
std::string meanLine(int metric, float mean) {
  std::ostringstream line;
  line << "mean " << kMetricNames[metric] << ": " << static_cast<double>(mean);
  return line.str();
}

std::vector<std::string> pairFailureLines(PairFailure failure, const std::string& prefix,
                                          int groundTruthWidth, int groundTruthHeight) {
  const std::string unreadable = "ERROR: Couldn't read: " + prefix + ".png";
  switch (failure) {
    case PairFailure::PredictionFormat:
      return {"ERROR: Input must be png, 1 channel, 16 bit, " + std::to_string(groundTruthWidth) +
              " x " + std::to_string(groundTruthHeight) + "px"};
    case PairFailure::WrongSize:
      return {"ERROR: Wrong file size!", unreadable};
    case PairFailure::NoValidGroundTruth:
      return {"ERROR: Ground truth defect => Please write me an email!", unreadable};
    // These cases leave the switch for the single unreadable line, so running out of memory reads
    // like an unreadable file.
    case PairFailure::None:  // not a failure; the caller never asks
    case PairFailure::GroundTruthUnreadable:
    case PairFailure::PredictionUnreadable:
    case PairFailure::OutOfMemory:
      break;
  }
  return {unreadable};
}

}  // namespace grendlock
