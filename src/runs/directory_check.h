// The pre-flight check of two directories: the command line's listing and pairing by position,
// every pair (and every file the other side has no partner for) looked at on the evaluation's
// workers, without writing or printing anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "directory_evaluation.h"
#include "pair_check.h"

namespace grendlock {

struct DirectoryCheck {
  DirectoryFailure failure = DirectoryFailure::None;  // a listing failure, or Cancelled
  int listingError = 0;
  std::vector<std::string> groundTruthFiles;  // file names, in byte order
  std::vector<std::string> predictionFiles;
  std::vector<PairCheck> pairs;     // as many as the shorter side has files, by position
  std::vector<FileCheck> unpaired;  // the longer side's files after those, in order
  // The thumbnails kept: pair i's at thumbnails[thumbnailSlot[i]], none where that is -1.
  std::vector<int64_t> thumbnailSlot;
  std::vector<PairThumbnails> thumbnails;
};

// Which of `pairs` pairs' thumbnails a check keeps, chosen before any is read; the others' cost
// no memory.
using ThumbnailChoice = std::function<std::vector<bool>(size_t pairs)>;

// Lists both directories and checks what they hold, keeping the thumbnails of the pairs `keep`
// chooses (of every pair when it is empty); options.stopAtFirstFailure is not used, and
// progress counts pairs and unpaired files together. Throws std::bad_alloc when the results
// don't fit; a file that can't be read is a result.
void checkDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                      const EvaluationOptions& options, DirectoryCheck& result,
                      const ThumbnailChoice& keep = {});

// The check and the evaluation's rows in one reading of the files: the command line's pairing
// into `pairs`, and when it pairs (pairs.failure None) the check of every pair into `check` and
// the rows scorePairs makes (all pairs, whatever options.stopAtFirstFailure) into `rows`, with the
// profile of options.profileBinWidth into `profile`, each pair scored from the images its check
// decoded (or read again by evaluatePair where the check could not hand them on). Otherwise both
// are left empty. options.protocol must be inactive. False when the progress callback cancelled
// (check.failure Cancelled). Throws std::bad_alloc for the listing and the results.
bool checkAndScoreDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                              const EvaluationOptions& options, DirectoryPairs& pairs,
                              DirectoryCheck& check, std::vector<PairRow>& rows,
                              std::optional<ErrorProfile>* profile);

}  // namespace grendlock
