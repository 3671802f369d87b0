// The pairing over the file system's listings.
#include "pairing.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "file_system.h"

namespace grendlock {

namespace {

// Lists two directories and joins their files by position, so entry i of one list meets entry i of
// the other and no names are compared. pairDirectories drives this: listDirectories fills the
// listing, and the names and paths are built from it only when both counts are equal and above
// zero. Failures come back as values in the result, with the counts kept beside them, since eval
// decides by the counts. Separately, ignoredNames reports files whose last extension is .png in
// another case, such as a.PNG.
int otherCasePng(const struct dirent* entry) {
  const char* dot = std::strrchr(entry->d_name, '.');
  return dot != nullptr && ::strcasecmp(dot, ".png") == 0 && std::strcmp(dot, ".png") != 0;
}

}  // namespace

void listDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                     DirectoryListing& listing) {
  listing = DirectoryListing();
  const NameList groundTruthNames(groundTruthDir);
  const NameList predictionNames(predictionDir);
  // Counts and errors of both directories are stored before either is judged, so a caller sees
  // both even when the first failed. If both fail, the ground truth's failure is the one named.
  listing.groundTruthCount = groundTruthNames.count();
  listing.predictionCount = predictionNames.count();
  listing.groundTruthError = groundTruthNames.error();
  listing.predictionError = predictionNames.error();
  if (groundTruthNames.count() < 0) {
    listing.failure = DirectoryFailure::GroundTruthListing;
    listing.listingError = groundTruthNames.error();
    return;
  }
  if (predictionNames.count() < 0) {
    listing.failure = DirectoryFailure::PredictionListing;
    listing.listingError = predictionNames.error();
    return;
  }
  listing.groundTruthFiles.reserve(static_cast<size_t>(groundTruthNames.count()));
  for (int i = 0; i < groundTruthNames.count(); ++i)
    listing.groundTruthFiles.emplace_back(groundTruthNames.name(i));
  listing.predictionFiles.reserve(static_cast<size_t>(predictionNames.count()));
  for (int i = 0; i < predictionNames.count(); ++i)
    listing.predictionFiles.emplace_back(predictionNames.name(i));
}

// Cuts at the last dot only: "a.b.png" gives "a.b". Without a dot, rfind returns npos and the
// whole name stays.
std::string pairName(const std::string& groundTruthFile) {
  return groundTruthFile.substr(0, groundTruthFile.rfind('.'));
}

void pairDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                     DirectoryPairs& pairs) {
  pairs = DirectoryPairs();
  const std::string gtDir = groundTruthDir + "/";
  const std::string predDir = predictionDir + "/";
  DirectoryListing& listing = pairs.listing;
  listDirectories(gtDir, predDir, listing);
  if (listing.failure != DirectoryFailure::None) {
    pairs.failure = listing.failure;
    return;
  }
  const size_t n = listing.groundTruthFiles.size();
  if (n != listing.predictionFiles.size()) {
    pairs.failure = DirectoryFailure::CountMismatch;
    return;
  }
  // Two empty directories have equal counts and so pass the mismatch test above.
  if (n == 0) {
    pairs.failure = DirectoryFailure::NoPairs;
    return;
  }
  pairs.names.reserve(n);
  pairs.groundTruthPaths.reserve(n);
  pairs.predictionPaths.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The ground truth's file alone names the pair, whatever the prediction's is called.
    pairs.names.push_back(pairName(listing.groundTruthFiles[i]));
    pairs.groundTruthPaths.push_back(gtDir + listing.groundTruthFiles[i]);
    pairs.predictionPaths.push_back(predDir + listing.predictionFiles[i]);
  }
}

std::vector<std::string> ignoredNames(const std::string& dir) {
  struct dirent** entries = nullptr;
  const int count = ::scandir(dir.c_str(), &entries, otherCasePng, nullptr);
  std::vector<std::string> names;
  if (count < 0) return names;
  // Each entry freed whatever the copies meet.
  const auto release = [count](struct dirent** list) {
    for (int i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
  };
  const std::unique_ptr<struct dirent*, decltype(release)> held(entries, release);
  names.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) names.emplace_back(entries[i]->d_name);
  // scandir was given no comparison function, so the order is set here.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace grendlock
