// The pairing: the PNG-name rule, each directory listed by it, the names paired by position.
#include "pairing.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace grendlock {

namespace {

// The PNG names of a directory in byte order (scandir with png_select and alphasort), released
// entry by entry and then as an array. A count of -1 means the directory couldn't be listed,
// with the reason in error().
class NameList {
 public:
  explicit NameList(const std::string& dir);
  // Not copyable: two lists holding the same entries would free them twice.
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  ~NameList();
  int count() const { return count_; }
  // Points into the entry, so it's good only while this list lives; `i` must be below count().
  const char* name(int i) const { return entries_[i]->d_name; }
  int error() const { return error_; }  // errno of a failed listing, else 0

 private:
  struct dirent** entries_ = nullptr;
  int count_ = -1;
  int error_ = 0;
};

NameList::NameList(const std::string& dir) {
  count_ = scandir(dir.c_str(), &entries_, png_select, alphasort);
  // errno is read at once, before another call can change it.
  if (count_ < 0) error_ = errno;
}

NameList::~NameList() {
  if (count_ < 0 || entries_ == nullptr) return;
  for (int i = 0; i < count_; ++i) std::free(entries_[i]);
  std::free(entries_);
}

// The complement of png_select among PNG-like endings: "a.PNG" gives 1, "a.png" and "a.txt" give
// 0.
int otherCasePng(const struct dirent* entry) {
  const char* dot = std::strrchr(entry->d_name, '.');
  return dot != nullptr && ::strcasecmp(dot, ".png") == 0 && std::strcmp(dot, ".png") != 0;
}

}  // namespace

int png_select(const struct dirent* entry) {
  const char* name = entry->d_name;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
  // The last dot decides: "a.b.png" is taken, "a.png.bak" isn't. Only the name is looked at, so a
  // directory called "x.png" is taken too.
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return 0;
  return std::strcmp(dot, ".png") == 0 ? 1 : 0;
}

void listPngNames(const std::string& dir, NameListing& listing) {
  listing = NameListing();
  const NameList names(dir);
  listing.count = names.count();
  listing.error = names.error();
  // A failed listing counts -1, which as a size_t would be a huge number and make reserve throw;
  // the max turns it into 0.
  listing.names.reserve(static_cast<size_t>(std::max(0, names.count())));
  for (int i = 0; i < names.count(); ++i) listing.names.emplace_back(names.name(i));
}

void listDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                     DirectoryListing& listing) {
  listing = DirectoryListing();
  NameListing groundTruth, prediction;
  // Both sides are listed before either is judged, so the counts and errors of both are filled in
  // even when the first fails.
  listPngNames(groundTruthDir, groundTruth);
  listPngNames(predictionDir, prediction);
  listing.groundTruthCount = groundTruth.count;
  listing.predictionCount = prediction.count;
  listing.groundTruthError = groundTruth.error;
  listing.predictionError = prediction.error;
  if (groundTruth.count < 0) {
    listing.failure = DirectoryFailure::GroundTruthListing;
    listing.listingError = groundTruth.error;
    return;
  }
  if (prediction.count < 0) {
    listing.failure = DirectoryFailure::PredictionListing;
    listing.listingError = prediction.error;
    return;
  }
  // Reached only when both were listed; after a failure both name vectors stay empty.
  listing.groundTruthFiles = std::move(groundTruth.names);
  listing.predictionFiles = std::move(prediction.names);
}

std::string pairName(const std::string& groundTruthFile) {
  // "a.b.png" gives "a.b"; with no dot, rfind returns npos and substr keeps the whole name.
  return groundTruthFile.substr(0, groundTruthFile.rfind('.'));
}

void pairDirectories(const std::string& groundTruthDir, const std::string& predictionDir,
                     DirectoryPairs& pairs) {
  pairs = DirectoryPairs();
  // Added even after a slash already there: "gt/" becomes "gt//", which names the same directory.
  const std::string gtDir = groundTruthDir + "/";
  const std::string predDir = predictionDir + "/";
  DirectoryListing& listing = pairs.listing;
  listDirectories(gtDir, predDir, listing);
  if (listing.failure != DirectoryFailure::None) {
    pairs.failure = listing.failure;
    return;
  }
  const size_t n = listing.groundTruthFiles.size();
  // Tested before emptiness, so 0 files against 3 is CountMismatch and NoPairs means both sides
  // are empty. The listing stays filled for the caller in either case.
  if (n != listing.predictionFiles.size()) {
    pairs.failure = DirectoryFailure::CountMismatch;
    return;
  }
  if (n == 0) {
    pairs.failure = DirectoryFailure::NoPairs;
    return;
  }
  pairs.names.reserve(n);
  pairs.groundTruthPaths.reserve(n);
  pairs.predictionPaths.reserve(n);
  // Position alone makes the pair; the names are never compared. With a.png, b.png against x.png,
  // y.png, "a" is a.png with x.png.
  for (size_t i = 0; i < n; ++i) {
    pairs.names.push_back(pairName(listing.groundTruthFiles[i]));
    pairs.groundTruthPaths.push_back(gtDir + listing.groundTruthFiles[i]);
    pairs.predictionPaths.push_back(predDir + listing.predictionFiles[i]);
  }
}

std::vector<std::string> ignoredNames(const std::string& dir) {
  struct dirent** entries = nullptr;
  const int count = ::scandir(dir.c_str(), &entries, otherCasePng, nullptr);
  std::vector<std::string> names;
  // Nothing to free after a failed scan, so this may return ahead of the guard below.
  if (count < 0) return names;
  // Each entry freed whatever the copies meet.
  const auto release = [count](struct dirent** list) {
    for (int i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
  };
  // In place before the first copy, because reserve or emplace_back may throw; the deleter
  // captures the count, as the pointer alone doesn't tell how many entries there are.
  const std::unique_ptr<struct dirent*, decltype(release)> held(entries, release);
  names.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) names.emplace_back(entries[i]->d_name);
  // The scan was given no comparison, so the order is made here; std::string compares by byte,
  // putting "B.PNG" before "a.PNG".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace grendlock
