// Tests of the pairing of two directories: which names are paired, in which order, the paths
// made of them, the names left out, and each failure.
#include "pairing.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"

using namespace grendlock;

namespace {

using fixtures::TempDir;
using Names = std::vector<std::string>;

TEST(Pairing, PngNamesInByteOrderPairedByPosition) {
  TempDir dir;
  fixtures::makeDir(dir / "gt");
  fixtures::makeDir(dir / "pred");
  // Only names ending exactly in ".png" count; byte order puts capitals and digits first.
  for (const char* name :
       {"b.png", "a.png", "B.png", "1.x.png", "c.PNG", "d.png.txt", "png", ".png"})
    fixtures::writeFile(dir / "gt/" + name, "");
  fixtures::makeDir(dir / "gt/sub.png");  // listed like any name: reading it fails later
  // Names left out, made against byte order: only the last dot counts ("scan.v2.PNG" ends in
  // ".PNG"), and they are listed in byte order (capitals, digits and "_" as bytes, not by case).
  for (const char* name : {"z.png", "y.png", "x.png", "w.png", "v.png", "u.png", "t.Png",
                           "scan.v2.PNG", "b.pNg", "_.PNG", "Z.PNG", "A.v2.png.PNG", "9.PNG"})
    fixtures::writeFile(dir / "pred/" + name, "");
  DirectoryPairs pairs;
  pairDirectories(dir / "gt", dir / "pred", pairs);
  ASSERT_EQ(pairs.failure, DirectoryFailure::None);
  EXPECT_EQ(pairs.listing.groundTruthFiles,
            (Names{".png", "1.x.png", "B.png", "a.png", "b.png", "sub.png"}));
  EXPECT_EQ(pairs.names, (Names{"", "1.x", "B", "a", "b", "sub"}));
  EXPECT_EQ(pairs.groundTruthPaths[2], dir / "gt/B.png");
  EXPECT_EQ(pairs.predictionPaths,
            (Names{dir / "pred/u.png", dir / "pred/v.png", dir / "pred/w.png", dir / "pred/x.png",
                   dir / "pred/y.png", dir / "pred/z.png"}));
  EXPECT_EQ(ignoredNames(dir / "gt"), Names{"c.PNG"});
  EXPECT_EQ(ignoredNames(dir / "pred"),
            (Names{"9.PNG", "A.v2.png.PNG", "Z.PNG", "_.PNG", "b.pNg", "scan.v2.PNG", "t.Png"}));
  EXPECT_TRUE(ignoredNames(dir / "missing").empty());
}

TEST(Pairing, FailuresWithBothSidesCountsAndErrors) {
  TempDir dir;
  for (const char* side : {"one", "two", "empty", "empty2"}) fixtures::makeDir(dir / side);
  fixtures::writeFile(dir / "one/a.png", "");
  fixtures::writeFile(dir / "two/a.png", "");
  fixtures::writeFile(dir / "two/b.png", "");
  fixtures::writeFile(dir / "file", "");
  struct Case {
    std::string gt, pred;
    DirectoryFailure failure;
    int gtCount, predCount, gtError, predError;
  };
  const Case cases[] = {
      {dir / "one", dir / "two", DirectoryFailure::CountMismatch, 1, 2, 0, 0},
      {dir / "empty", dir / "empty2", DirectoryFailure::NoPairs, 0, 0, 0, 0},
      {dir / "missing", dir / "file", DirectoryFailure::GroundTruthListing, -1, -1, ENOENT,
       ENOTDIR},
      {dir / "one", dir / "file", DirectoryFailure::PredictionListing, 1, -1, 0, ENOTDIR},
  };
  for (const Case& c : cases) {
    DirectoryPairs pairs;
    pairDirectories(c.gt, c.pred, pairs);
    EXPECT_EQ(pairs.failure, c.failure) << c.gt << " " << c.pred;
    EXPECT_EQ(pairs.listing.groundTruthCount, c.gtCount) << c.gt << " " << c.pred;
    EXPECT_EQ(pairs.listing.predictionCount, c.predCount) << c.gt << " " << c.pred;
    // Both sides' errors: the command line reports the prediction's when neither is listed.
    EXPECT_EQ(pairs.listing.groundTruthError, c.gtError) << c.gt << " " << c.pred;
    EXPECT_EQ(pairs.listing.predictionError, c.predError) << c.gt << " " << c.pred;
    EXPECT_TRUE(pairs.names.empty() && pairs.groundTruthPaths.empty());
  }
}

// ---------------------------------------------------------------- the listing's name filter

int selects(const char* name) {
  struct dirent entry {};
  std::strncpy(entry.d_name, name, sizeof entry.d_name - 1);
  return png_select(&entry);
}

TEST(PngSelect, ExtensionMustBeExactlyDotPng) {
  for (const char* name : {"a.png", "c.tar.png", ".png", "d.png", "0001.png", "a b;$(x).png"})
    EXPECT_EQ(selects(name), 1) << name;
  for (const char* name :
       {".", "..", "png", "c.PNG", "c.png.bak", "c.png~", "a.pn", "a.pngx", "a_png", ""})
    EXPECT_EQ(selects(name), 0) << name;
}

}  // namespace
