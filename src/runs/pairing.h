// The one pairing of two directories, shared by the command line, the evaluation and the check:
// each side's PNG names in byte order, paired by position.
#pragma once

#include <string>
#include <vector>

struct dirent;

namespace grendlock {

// scandir filter: 1 for a name whose text from its last "." on is exactly ".png", else 0.
int png_select(const struct dirent* entry);

enum class DirectoryFailure {
  None,
  GroundTruthListing,  // the ground-truth directory can't be listed (errno in listingError)
  PredictionListing,   // the prediction directory can't be listed
  CountMismatch,       // the two directories hold different numbers of PNG files
  NoPairs,             // both hold no PNG file
  PairFailed,          // stopped at the first failing pair (the last entry of `failed`)
  Cancelled,           // the progress callback asked to stop; nothing else is filled in
};

// One directory's PNG names (exactly ".png" from the last "." on) in byte order; count -1 and
// the errno in `error` when it can't be listed. Throws std::bad_alloc only.
struct NameListing {
  int count = 0;
  int error = 0;
  std::vector<std::string> names;
};
void listPngNames(const std::string& dir, NameListing& listing);

// Both directories' PNG names (listPngNames); failure is
// None or one of the two listing failures, the ground truth's judged first.
struct DirectoryListing {
  DirectoryFailure failure = DirectoryFailure::None;
  int listingError = 0;      // errno of the failing side
  int groundTruthCount = 0;  // PNG names of each side; -1 for a side that couldn't be listed
  int predictionCount = 0;
  int groundTruthError = 0;  // errno of each side's listing, 0 when it was listed
  int predictionError = 0;
  std::vector<std::string> groundTruthFiles;
  std::vector<std::string> predictionFiles;
};

// Lists both directories (each path ending in "/"). Throws std::bad_alloc only.
void listDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                     DirectoryListing& listing);

// A pair's name: its ground truth's file name up to its last ".".
std::string pairName(const std::string& groundTruthFile);

// The listing made pairs: failure None (at least one pair, as many on each side), a listing
// failure, CountMismatch or NoPairs. The paths are the directory as given, "/" and the name.
struct DirectoryPairs {
  DirectoryListing listing;
  DirectoryFailure failure = DirectoryFailure::None;
  std::vector<std::string> names;  // by pair (pairName)
  std::vector<std::string> groundTruthPaths;
  std::vector<std::string> predictionPaths;
};

// Throws std::bad_alloc only.
void pairDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                     DirectoryPairs& pairs);

// The names of `dir` that end in another case of ".png" (".PNG", ".Png"), in byte order: the
// pairing never reads them, which a user should hear of. Empty when `dir` can't be listed.
// Throws std::bad_alloc only.
std::vector<std::string> ignoredNames(const std::string& dir);

}  // namespace grendlock
