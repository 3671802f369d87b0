// End-to-end tests of the built tool: console text, exit status and the files a run leaves behind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>

#include "fixtures.h"
#include "run_fixture.h"

using namespace grendlock;

namespace {

using fixtures::endsWith;
using fixtures::exists;
using fixtures::kFailureTail;
using fixtures::kProductDirs;
using fixtures::kStatsFailure;
using fixtures::listDir;
using fixtures::Names;
using fixtures::readFile;
using fixtures::Result;
using fixtures::Scratch;
using fixtures::TempDir;
using fixtures::writeFile;
using fixtures::writeFlat16;
using fixtures::writeGray16;
using fixtures::writeNoisyPair;

const char kUsage[] = "Usage: ./grendlock gt_dir prediction_dir";
const char kEarlierStats[] = "mean mae: 9.000000 \nfrom an earlier run\n";

// A PNG sample for a depth: samples are depth times 256.
uint16_t sampleOf(double depth) { return static_cast<uint16_t>(depth * 256.0); }

// Each text followed by a line end.
std::string lines(const Names& texts) {
  std::string out;
  for (const auto& text : texts) out += text + "\n";
  return out;
}

std::string echo(const Names& args) {
  std::string out;
  for (const auto& arg : args) out += arg + " ";
  return out + "\n";
}

// Console text up to the first pair.
std::string opening(const Names& args, int count) {
  const std::string n = std::to_string(count);
  return echo(args) + lines({"Starting depth evaluation..",
                             "Found " + n + " groundtruth and " + n + " prediction files!"});
}

std::string processing(const Names& prefixes) {
  std::string out;
  for (const auto& prefix : prefixes) out += "Processing: " + prefix + "\n";
  return out;
}

std::string successTail(const std::string& predictionArg) {
  return lines({"Your evaluation results are available at:", predictionArg + "/stats_depth.txt"});
}

// An 8-bit RGB PNG of the given size, judged by its IHDR chunk.
bool isRgb8(const std::string& path, uint32_t width, uint32_t height) {
  const std::string b = readFile(path);
  if (b.size() < 26 || b.compare(12, 4, "IHDR") != 0) return false;
  auto be32 = [&b](size_t k) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[k + i]);
    return v;
  };
  return be32(16) == width && be32(20) == height && b[24] == 8 && b[25] == 2;
}

template <typename Pixel>
void writeFlat(const std::string& path, size_t w, size_t h, Pixel pixel) {
  png::image<Pixel> image(w, h);
  for (size_t v = 0; v < h; ++v)
    for (size_t u = 0; u < w; ++u) image[v][u] = pixel;
  image.write(path);
}

// A valid 3 x 2 depth map whose IDAT chunk is cut short: its header still reads.
void writeTruncated(const std::string& path) {
  writeFlat16(path, 3, 2, 512);
  const std::string whole = readFile(path);
  writeFile(path, whole.substr(0, whole.size() - 14));
}

int productCount(const Scratch& r, const std::string& prefix) {
  int n = 0;
  for (const auto& dir : kProductDirs) n += exists(r.product(dir, prefix)) ? 1 : 0;
  return n;
}

void expectAllProducts(const Scratch& r, const std::string& prefix) {
  for (const auto& dir : kProductDirs)
    EXPECT_TRUE(exists(r.product(dir, prefix))) << dir << " " << prefix;
  EXPECT_EQ(readFile(r.product("image_0", prefix)), readFile(r.gt(prefix + ".png"))) << prefix;
}

// The statistics file of an earlier run is untouched and nothing of the failed write remains.
void expectEarlierStatsKept(const Scratch& r, Names predictionFiles) {
  EXPECT_EQ(readFile(r.stats()), kEarlierStats);
  Names expected = kProductDirs;
  expected.push_back("stats_depth.txt");
  expected.insert(expected.end(), predictionFiles.begin(), predictionFiles.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listDir(r.pred()), expected);
}

// ---------------------------------------------------------------- command line

TEST(CommandLine, WrongArgumentCountPrintsUsageAndTouchesNothing) {
  Scratch r;
  r.pair("a.png", 2, 1, 1.0, 2.0);
  const std::vector<Names> cases = {
      {"grendlock"}, {"grendlock", "gt"}, {"grendlock", "gt", "pred", "extra"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    const Result res = fixtures::runTool(args, r.root.path());
    EXPECT_EQ(res.out, echo(args) + lines({kUsage}));
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(listDir(r.root.path()), (Names{"gt", "pred"}));
    EXPECT_EQ(listDir(r.pred()), Names{"a.png"});
  }
}

// ---------------------------------------------------------------- summary

TEST(Summary, OnePairWithKnownMetrics) {
  Scratch r;
  // Valid pixels 1 -> 1 and 1 -> 2; the middle one has no ground truth, so its 9.0 is ignored.
  writeGray16(r.gt("0001.png"), 3, 1, {256, 0, 256});
  writeGray16(r.pred("0001.png"), 3, 1, {256, 2304, 512});
  struct Metric {
    const char* name;
    const char* console;  // default stream formatting
    const char* fixed;    // "%f"
  };
  const Metric metrics[9] = {
      {"mae", "0.5", "0.500000"},
      {"rmse", "0.707107", "0.707107"},
      {"inverse mae", "0.25", "0.250000"},
      {"inverse rmse", "0.353553", "0.353553"},
      {"log mae", "0.346574", "0.346574"},
      {"log rmse", "0.490129", "0.490129"},
      {"scale invariant log", "0.346574", "0.346574"},
      {"abs relative", "0.5", "0.500000"},
      {"squared relative", "0.5", "0.500000"},
  };
  Names means;
  std::string file, text;
  for (const auto& m : metrics) {
    means.push_back(std::string("mean ") + m.name + ": " + m.console);
    for (const char* label : {"mean ", "min  ", "max  "})
      file += std::string(label) + m.name + ": " + m.fixed + " \n";
    text += std::string(m.fixed) + " ";
  }

  const Result res = r.run();
  EXPECT_EQ(res.out, opening(r.args(), 1) + processing({"0001"}) +
                         lines({"Done. Your evaluation results are:"}) + lines(means) +
                         successTail("pred"));
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(readFile(r.stats()), file);
  EXPECT_EQ(readFile(r.product("errors_out", "0001")), text);
  for (const char* dir : {"errors_img", "depth_orig", "depth_ipol"})
    EXPECT_TRUE(isRgb8(r.product(dir, "0001"), 3, 1)) << dir;
  EXPECT_EQ(readFile(r.product("image_0", "0001")), readFile(r.gt("0001.png")));
}

TEST(Summary, ExtremesAreTheColumnsOwnEvenAboveOne) {
  Scratch r;
  // mae 3, 5 and 2; the last prediction is all holes, so its log metrics are NaN.
  r.pair("a.png", 2, 2, 1.0, 4.0);
  r.pair("b.png", 2, 2, 1.0, 6.0);
  r.pair("c.png", 2, 2, 1.0, 0.0);
  const Result res = r.run();
  EXPECT_EQ(res.status, 0);
  EXPECT_NE(res.out.find("\nmean mae: 3.33333\n"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("\nmean squared relative: 12.6667\n"), std::string::npos) << res.out;

  const std::string file = readFile(r.stats());
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 27);
  for (const char* line :
       {"mean mae: 3.333333 \n", "min  mae: 2.000000 \n", "max  mae: 5.000000 \n",
        "min  rmse: 2.000000 \n", "max  rmse: 5.000000 \n", "min  abs relative: 2.000000 \n",
        "max  abs relative: 5.000000 \n", "mean squared relative: 12.666667 \n",
        "min  squared relative: 4.000000 \n", "max  squared relative: 25.000000 \n",
        "min  log mae: 1.386294 \n", "max  log mae: 1.791759 \n"})
    EXPECT_NE(file.find(line), std::string::npos) << line << file;
  const size_t logMean = file.find("mean log mae: ");
  ASSERT_NE(logMean, std::string::npos);
  EXPECT_NE(file.substr(logMean, file.find('\n', logMean) - logMean).find("nan"),
            std::string::npos);
}

TEST(Summary, ArgumentFormsAndTrailingSlashes) {
  for (const auto& [gtArg, predArg] : std::vector<std::pair<std::string, std::string>>{
           {"gt/", "pred/"}, {"gt//", "pred///"}, {"./gt", "./pred/"}}) {
    SCOPED_TRACE(predArg);
    const Scratch r("gt", "pred");
    r.pair("a.png", 2, 1, 1.0, 2.0);
    const Names args = {"grendlock", gtArg, predArg};
    const Result res = fixtures::runTool(args, r.root.path());
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out.substr(0, opening(args, 1).size()), opening(args, 1));
    EXPECT_TRUE(endsWith(res.out, successTail(predArg))) << res.out;
    EXPECT_TRUE(exists(r.stats()));
    expectAllProducts(r, "a");
  }
  // Absolute paths, printed back as given.
  const Scratch r;
  r.pair("a.png", 2, 1, 1.0, 2.0);
  const Names args = {"grendlock", r.gt(), r.pred()};
  const Result res = fixtures::runTool(args, "/");
  EXPECT_EQ(res.status, 0);
  EXPECT_TRUE(endsWith(res.out, successTail(r.pred()))) << res.out;
  expectAllProducts(r, "a");
}

// ---------------------------------------------------------------- listing and pairing

TEST(Pairing, ByPositionOnly) {
  Scratch r;
  // Sizes differ between the two pairs, so any other pairing would fail the format probe.
  writeFlat16(r.gt("a.png"), 2, 1, sampleOf(1.0));
  writeFlat16(r.gt("b.png"), 3, 1, sampleOf(1.0));
  writeFlat16(r.pred("y.png"), 3, 1, sampleOf(4.0));
  writeFlat16(r.pred("x.png"), 2, 1, sampleOf(2.0));
  const Result res = r.run();
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_NE(res.out.find(opening(r.args(), 2) + processing({"a", "b"}) + "Done."),
            std::string::npos)
      << res.out;
  EXPECT_EQ(readFile(r.product("errors_out", "a")).substr(0, 18), "1.000000 1.000000 ");
  EXPECT_EQ(readFile(r.product("errors_out", "b")).substr(0, 18), "3.000000 3.000000 ");
  EXPECT_FALSE(exists(r.product("errors_out", "x")));
}

TEST(Pairing, OnlyNamesEndingInExactlyDotPngAreListed) {
  Scratch r;
  // Valid depth maps all of them, so a wrongly listed one would change the counts and lines.
  for (const char* name : {"c.PNG", "c.png.bak", "png", "c.png~", "c.tar.png", ".png"})
    r.pair(name, 2, 1, 1.0, 2.0);
  const Result res = r.run();
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_NE(res.out.find(opening(r.args(), 2) + processing({"", "c.tar"}) + "Done."),
            std::string::npos)
      << res.out;
  expectAllProducts(r, "");
  expectAllProducts(r, "c.tar");
  EXPECT_EQ(listDir(r.pred("errors_out")), (Names{".txt", "c.tar.txt"}));
}

// ---------------------------------------------------------------- failures

TEST(Failure, CountMismatchStopsBeforeAnyOutput) {
  {
    Scratch r;
    r.pair("a.png", 2, 1, 1.0, 2.0);
    r.pair("b.png", 2, 1, 1.0, 2.0);
    writeFlat16(r.gt("c.png"), 2, 1, 256);
    const Result res = r.run();
    EXPECT_EQ(res.out, echo(r.args()) +
                           lines({"Starting depth evaluation..",
                                  "Number of groundtruth (3) and prediction files (2) mismatch!"}) +
                           kFailureTail);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(listDir(r.pred()), (Names{"a.png", "b.png"}));
  }
  {
    Scratch r;
    r.pair("a.png", 2, 1, 1.0, 2.0);
    r.pair("b.png", 2, 1, 1.0, 2.0);
    const Names args = {"grendlock", "missing", "pred"};
    const Result res = fixtures::runTool(args, r.root.path());
    EXPECT_EQ(res.out,
              echo(args) +
                  lines({"Starting depth evaluation..",
                         "Number of groundtruth (-1) and prediction files (2) mismatch!"}) +
                  kFailureTail);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(listDir(r.pred()), (Names{"a.png", "b.png"}));
  }
}

TEST(Failure, BothDirectoriesMissing) {
  TempDir root;
  const Names args = {"grendlock", "no_gt", "no_pred"};
  const Result res = fixtures::runTool(args, root.path());
  EXPECT_EQ(res.out, opening(args, -1) + lines({kStatsFailure}) + kFailureTail);
  EXPECT_EQ(res.err, std::string("scandir: ") + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(listDir(root.path()), Names{});
}

TEST(Failure, NoPngFilesCreatesNoStatistics) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier);
    Scratch r;
    writeFile(r.gt("notes.txt"), "no depth here");
    if (earlier) writeFile(r.stats(), kEarlierStats);
    const Result res = r.run();
    EXPECT_EQ(res.out, opening(r.args(), 0) + lines({kStatsFailure}) + kFailureTail);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 2);
    for (const auto& dir : kProductDirs) EXPECT_EQ(listDir(r.pred(dir)), Names{}) << dir;
    if (earlier)
      expectEarlierStatsKept(r, {});
    else
      EXPECT_FALSE(exists(r.stats()));
  }
}

TEST(Failure, PredictionOfTheWrongFormatIsNotLoaded) {
  using Writer = std::function<void(const std::string&)>;
  const std::vector<std::pair<std::string, Writer>> cases = {
      {"gray8.png", [](const std::string& p) { writeFlat(p, 3, 2, png::gray_pixel(2)); }},
      {"wider.png", [](const std::string& p) { writeFlat16(p, 4, 2, 512); }},
      {"taller.png", [](const std::string& p) { writeFlat16(p, 3, 3, 512); }},
      {"rgb16.png",
       [](const std::string& p) { writeFlat(p, 3, 2, png::rgb_pixel_16(512, 512, 512)); }},
  };
  for (const auto& [name, write] : cases) {
    SCOPED_TRACE(name);
    Scratch r;
    writeFlat16(r.gt("g.png"), 3, 2, 256);
    write(r.pred(name));
    const Result res = r.run();
    EXPECT_EQ(res.out, opening(r.args(), 1) + processing({"g"}) +
                           lines({"ERROR: Input must be png, 1 channel, 16 bit, 3 x 2px"}) +
                           kFailureTail);
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(productCount(r, "g"), 0);
    EXPECT_FALSE(exists(r.stats()));
  }
}

TEST(Failure, UnreadableFileNamesTheGroundTruth) {
  using Writer = std::function<void(const std::string&)>;
  const Writer good = [](const std::string& p) { writeFlat16(p, 3, 2, 512); };
  const Writer text = [](const std::string& p) { writeFile(p, "not a picture\n"); };
  const Writer directory = [](const std::string& p) { fixtures::makeDir(p); };
  const Writer dangling = [](const std::string& p) {
    ASSERT_EQ(::symlink("nowhere.png", p.c_str()), 0);
  };
  struct Case {
    std::string gtName;
    Writer writeGt;
    std::string predName;
    Writer writePred;
  };
  const std::vector<Case> cases = {
      {"g.png", good, "truncated.png", writeTruncated},
      {"g.png", good, "text.png", text},
      {"truncated.png", writeTruncated, "p.png", good},
      {"text.png", text, "p.png", good},
      {"d.png", directory, "p.png", good},
      {"g.png", good, "d.png", directory},
      {"link.png", dangling, "p.png", good},
      {"g.png", good, "link.png", dangling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gtName + " / " + c.predName);
    Scratch r;
    c.writeGt(r.gt(c.gtName));
    c.writePred(r.pred(c.predName));
    const std::string prefix = c.gtName.substr(0, c.gtName.rfind('.'));
    const Result res = r.run();
    EXPECT_EQ(res.out, opening(r.args(), 1) + processing({prefix}) +
                           lines({"ERROR: Couldn't read: " + c.gtName}) + kFailureTail);
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(productCount(r, prefix), 0);
    EXPECT_FALSE(exists(r.stats()));
  }
}

TEST(Failure, GroundTruthWithoutDepth) {
  Scratch r;
  r.pair("z.png", 3, 2, 0.0, 2.0);
  const Result res = r.run();
  EXPECT_EQ(res.out, opening(r.args(), 1) + processing({"z"}) +
                         lines({"ERROR: Ground truth defect => Please write me an email!",
                                "ERROR: Couldn't read: z.png"}) +
                         kFailureTail);
  EXPECT_EQ(res.status, 2);
  EXPECT_FALSE(exists(r.stats()));
}

TEST(Failure, ThirdPairEndsTheRunAndKeepsEarlierWork) {
  Scratch r;
  r.pair("a.png", 2, 2, 1.0, 2.0);
  r.pair("b.png", 2, 2, 1.0, 2.0);
  writeFlat16(r.gt("c.png"), 2, 2, 256);
  writeFile(r.pred("c.png"), "not a picture\n");
  r.pair("d.png", 2, 2, 1.0, 2.0);
  writeFile(r.stats(), kEarlierStats);
  const Result res = r.run();
  EXPECT_EQ(res.out, opening(r.args(), 4) + processing({"a", "b", "c"}) +
                         lines({"ERROR: Couldn't read: c.png"}) + kFailureTail);
  EXPECT_EQ(res.status, 2);
  expectAllProducts(r, "a");
  expectAllProducts(r, "b");
  EXPECT_EQ(productCount(r, "c"), 0);
  EXPECT_EQ(productCount(r, "d"), 0);
  expectEarlierStatsKept(r, {"a.png", "b.png", "c.png", "d.png"});
}

// ---------------------------------------------------------------- per-image products

TEST(Products, OnlyTheFirstTwentyPairsInSortedOrder) {
  Scratch r;
  Names prefixes;
  for (int k = 0; k < 25; ++k) prefixes.push_back("p" + std::to_string(k));
  std::sort(prefixes.begin(), prefixes.end());  // byte order: p0, p1, p10, ..., p19, p2, p20, ...
  // The five pairs past the twentieth have mae 3 instead of 1: the summary must still see them.
  for (size_t k = 0; k < prefixes.size(); ++k)
    r.pair(prefixes[k] + ".png", 2, 2, 1.0, k < 20 ? 2.0 : 4.0);
  const Result res = r.run();
  EXPECT_EQ(res.status, 0);
  EXPECT_NE(res.out.find(opening(r.args(), 25) + processing(prefixes) + "Done."), std::string::npos)
      << res.out;
  EXPECT_NE(res.out.find("\nmean mae: 1.4\n"), std::string::npos) << res.out;
  EXPECT_NE(readFile(r.stats()).find("max  mae: 3.000000 \n"), std::string::npos);
  for (size_t k = 0; k < prefixes.size(); ++k) {
    if (k < 20)
      expectAllProducts(r, prefixes[k]);
    else
      EXPECT_EQ(productCount(r, prefixes[k]), 0) << prefixes[k];
  }
  for (const auto& dir : kProductDirs) EXPECT_EQ(listDir(r.pred(dir)).size(), 20u) << dir;
}

TEST(Products, ErrorTextDirectoryBlocked) {
  Scratch r;
  r.pair("a.png", 2, 2, 1.0, 2.0);
  r.pair("b.png", 2, 2, 1.0, 2.0);
  writeFile(r.pred("errors_out"), "in the way");
  const Result res = r.run();
  EXPECT_EQ(res.out,
            opening(r.args(), 2) + processing({"a"}) + lines({kStatsFailure}) + kFailureTail);
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(productCount(r, "a"), 0);
  EXPECT_FALSE(exists(r.stats()));
}

TEST(Products, ErrorImageDirectoryBlocked) {
  Scratch r;
  r.pair("a.png", 1, 1, 1.0, 2.0);
  r.pair("b.png", 1, 1, 1.0, 2.0);
  writeFile(r.pred("errors_img"), "in the way");
  const Result res = r.run();
  EXPECT_EQ(res.out, opening(r.args(), 2) + processing({"a"}) +
                         lines({"ERROR: Couldn't read: a.png"}) + kFailureTail);
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(readFile(r.product("errors_out", "a")).size(), 81u);
  EXPECT_FALSE(exists(r.product("depth_orig", "a")));
  EXPECT_FALSE(exists(r.stats()));
}

TEST(Products, SecondRunReplacesEverything) {
  Scratch r;
  r.pair("a.png", 4, 3, 1.0, 2.0);
  r.pair("b.png", 4, 3, 2.0, 3.5);
  ASSERT_EQ(r.run().status, 0);
  const auto first = fixtures::readTree(r.pred()).files;
  // Longer than every real product, so a file that is not truncated on rewrite shows.
  for (const auto& [path, bytes] : first)
    if (path != "a.png" && path != "b.png") writeFile(r.pred(path), bytes + std::string(4096, 'x'));
  const Result res = r.run();
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(fixtures::readTree(r.pred()).files, first);
}

// The copies of one run given as ground truth of the next: copying a file onto itself must
// leave it whole.
TEST(Products, GroundTruthCopiedOntoItselfStaysWhole) {
  Scratch r;
  r.pair("a.png", 4, 3, 1.0, 2.0);
  ASSERT_EQ(r.run().status, 0);
  const std::string copy = readFile(r.product("image_0", "a"));
  ASSERT_FALSE(copy.empty());
  const Result res = fixtures::runTool({"grendlock", "pred/image_0", "pred"}, r.root.path());
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(readFile(r.product("image_0", "a")), copy);
}

TEST(Products, OddNamesAreOnlyNames) {
  Scratch r("g t", "p 'q' $(touch pwned); x");
  const Names names = {"a b.png",           "it's.png",
                       "say \"hi\".png",    "$(touch pwned).png",
                       "x;touch pwned.png", "`touch pwned`.png",
                       "-rf.png",           "*.png",
                       "new\nline.png",     "\xff\xfe latin \xe9.png"};
  for (const auto& name : names) r.pair(name, 2, 2, 1.0, 2.0);
  const Result res = r.run();
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_TRUE(endsWith(res.out, successTail(r.predArg))) << res.out;
  for (const auto& name : names) expectAllProducts(r, name.substr(0, name.rfind('.')));
  EXPECT_EQ(listDir(r.root.path()), (Names{r.gtArg, r.predArg}));
  EXPECT_FALSE(exists(r.gt("pwned")));
  EXPECT_FALSE(exists(r.pred("pwned")));
}

TEST(Products, LinkedInputsAreFollowed) {
  Scratch r;
  r.pair("real.png", 3, 2, 4.0, 5.0);
  ASSERT_EQ(::rename(r.pred("real.png").c_str(), (r.root / "elsewhere.png").c_str()), 0);
  ASSERT_EQ(::symlink((r.root / "elsewhere.png").c_str(), r.pred("real.png").c_str()), 0);
  const Result res = r.run();
  EXPECT_EQ(res.status, 0) << res.out;
  expectAllProducts(r, "real");
}

// Each output directory replaced by a plain file: the first product that needs it fails the
// run with its message, except the ground-truth copy, whose outcome is not reported.
TEST(Products, OutputDirectoryReplacedByAFile) {
  for (const auto& [dir, message] : fixtures::kBlockedOutputLines) {
    SCOPED_TRACE(dir);
    Scratch r;
    r.pair("a.png", 3, 3, 4.0, 5.0);
    writeFile(r.pred(dir), "in the way");
    const Result res = r.run();
    if (message.empty()) {
      EXPECT_EQ(res.status, 0) << res.out;
      EXPECT_TRUE(exists(r.stats()));
    } else {
      EXPECT_EQ(res.status, 2);
      EXPECT_TRUE(endsWith(res.out, lines({message}) + kFailureTail)) << res.out;
      EXPECT_FALSE(exists(r.stats()));
    }
    EXPECT_EQ(readFile(r.pred(dir)), "in the way");
  }
}

// The prediction directory removed while the run goes on: an ordinary failure, no crash.
TEST(Failure, PredictionDirectoryVanishesMidRun) {
  Scratch r;
  char name[16];
  for (int i = 0; i < 300; ++i) {
    std::snprintf(name, sizeof name, "p%03d.png", i);
    r.pair(name, 32, 32, 4.0, 5.0);
  }
  bool removed = false;
  const Result res = fixtures::runTool(r.args(), r.root.path(), {}, [&](const std::string& out) {
    if (!removed && out.find("Processing: p002\n") != std::string::npos) {
      removed = true;
      const std::string predDir = r.pred();
      ::nftw(
          predDir.c_str(),
          [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
    }
  });
  ASSERT_TRUE(removed);
  EXPECT_EQ(res.status, 2) << res.out;
  EXPECT_TRUE(res.out.find("ERROR: Couldn't read: p") != std::string::npos ||
              res.out.find(kStatsFailure) != std::string::npos)
      << res.out;
  EXPECT_TRUE(endsWith(res.out, kFailureTail));
}

// A header claiming 100000 x 100000 pixels in a file of a few hundred bytes costs no memory:
// as ground truth it is an unreadable file; as prediction the probe already refuses its size
// (the loader refuses it too, as its own test shows).
TEST(Failure, DecompressionBombIsAnUnreadableFile) {
  png::image<png::gray_pixel_16> honest(2000, 20);  // an honest, highly compressible file
  for (const bool bombIsGroundTruth : {true, false}) {
    SCOPED_TRACE(bombIsGroundTruth ? "ground truth" : "prediction");
    Scratch r;
    honest.write(r.gt("a.png"));
    honest.write(r.pred("a.png"));
    // Rewrite the width and height of the honest file's header (and its CRC) to 100000 x 100000.
    std::string bytes = readFile(bombIsGroundTruth ? r.gt("a.png") : r.pred("a.png"));
    ASSERT_LT(bytes.size(), 1000u);
    for (size_t at : {16u, 20u}) {
      bytes[at] = 0;
      bytes[at + 1] = 0x01;
      bytes[at + 2] = static_cast<char>(0x86);
      bytes[at + 3] = static_cast<char>(0xa0);
    }
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17);
    for (int k = 0; k < 4; ++k) bytes[29 + k] = static_cast<char>(crc >> (24 - 8 * k));
    writeFile(bombIsGroundTruth ? r.gt("a.png") : r.pred("a.png"), bytes);
    const Result res = r.run();
    EXPECT_EQ(res.status, 2);
    const std::string expected = bombIsGroundTruth
                                     ? "ERROR: Couldn't read: a.png"
                                     : "ERROR: Input must be png, 1 channel, 16 bit, 2000 x 20px";
    EXPECT_TRUE(endsWith(res.out, lines({expected}) + kFailureTail)) << res.out;
    EXPECT_LT(res.peakKiB, 64 * 1024);
  }
}

// 2 GiB that cost a few KiB on disk, on either side of a pair: a signature and a hole, or a header
// whose image data claims the rest of the file. Neither is read whole: each ends the pair as an
// unreadable file at the memory of a small run.
TEST(Failure, SparseFileOfTwoGiBIsRefusedCheaply) {
  const off_t size = off_t{2} << 30;
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  for (uint32_t v : {4u, 3u})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>((v >> shift) & 0xff);
  ihdr += std::string("\x10\x00\x00\x00\x00", 5);
  const std::string start = signature + fixtures::pngChunk("IHDR", ihdr);
  const std::string claim =
      fixtures::pngChunk("IDAT", "", static_cast<uint32_t>(size - 12 - start.size())).substr(0, 8);
  for (const std::string& head : {signature, start + claim}) {
    for (const bool asGroundTruth : {true, false}) {
      SCOPED_TRACE(std::to_string(head.size()) +
                   (asGroundTruth ? " as ground truth" : " as prediction"));
      Scratch r;
      const std::string path = asGroundTruth ? r.gt("a.png") : r.pred("a.png");
      writeFile(path, head);
      ASSERT_EQ(::truncate(path.c_str(), size), 0);
      writeFlat16(asGroundTruth ? r.pred("a.png") : r.gt("a.png"), 4, 3, 700);
      const Result res = r.run();
      EXPECT_EQ(res.out, opening(r.args(), 1) + processing({"a"}) +
                             lines({"ERROR: Couldn't read: a.png"}) + kFailureTail);
      EXPECT_EQ(res.status, 2);
      EXPECT_LT(res.peakKiB, 16 * 1024);
    }
  }
}

// The size of the 16-bit gray partner of a file under test: its header's (or 1 x 1 when it has
// none that is readable and of a size worth making).
void partnerSize(const std::string& file, uint32_t& w, uint32_t& h) {
  w = h = 1;
  if (file.size() < 24 || file.compare(12, 4, "IHDR") != 0) return;
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  const uint32_t fw =
      (uint32_t{b[16]} << 24) | (uint32_t{b[17]} << 16) | (uint32_t{b[18]} << 8) | b[19];
  const uint32_t fh =
      (uint32_t{b[20]} << 24) | (uint32_t{b[21]} << 16) | (uint32_t{b[22]} << 8) | b[23];
  if (fw == 0 || fh == 0 || fw > 4096 || fh > 4096) return;
  w = fw;
  h = fh;
}

// Every public PNG, valid or malformed, as ground truth and as prediction: the run either
// succeeds or ends with an ordinary failure of the pair; it never crashes.
TEST(PublicImages, EveryFileOnEitherSide) {
  const std::string root = std::string(GRENDLOCK_SOURCE_DIR) + "/../shared/pngs";
  if (!exists(root)) GTEST_SKIP() << "the public images are not there: " << root << " is missing";
  const Names failures = {"ERROR: Couldn't read: a.png",
                          "ERROR: Input must be png, 1 channel, 16 bit, ",
                          "ERROR: Ground truth defect => Please write me an email!"};
  int runs = 0;
  for (const char* folder : {"suite", "varied", "malformed"}) {
    for (const auto& name : listDir(root + "/" + folder)) {
      if (!endsWith(name, ".png")) continue;
      const std::string file = readFile(root + "/" + folder + "/" + name);
      uint32_t w = 1, h = 1;
      partnerSize(file, w, h);
      for (const bool asGroundTruth : {true, false}) {
        SCOPED_TRACE(std::string(folder) + "/" + name +
                     (asGroundTruth ? " as ground truth" : " as prediction"));
        Scratch r;
        writeFile(asGroundTruth ? r.gt("a.png") : r.pred("a.png"), file);
        writeFlat16(asGroundTruth ? r.pred("a.png") : r.gt("a.png"), w, h, 700);
        const Result res = r.run();
        ++runs;
        if (res.status == 0) {
          EXPECT_TRUE(endsWith(res.out, successTail(r.predArg))) << res.out;
          continue;
        }
        EXPECT_EQ(res.status, 2) << res.out;
        ASSERT_TRUE(endsWith(res.out, kFailureTail)) << res.out;
        const std::string body = res.out.substr(0, res.out.size() - kFailureTail.size());
        const std::string last = body.substr(body.rfind('\n', body.size() - 2) + 1);
        EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), [&](const std::string& f) {
          return last.rfind(f, 0) == 0;
        })) << res.out;
      }
    }
  }
  EXPECT_GT(runs, 300);
}

// ---------------------------------------------------------------- bad inputs

// The small bad files found so far, each named for its defect, made into the build tree by
// tests/make_bad_inputs.py. As ground truth every one is unreadable; as prediction each ends the
// run with the message below. A new file needs its recipe there and its line here.
const std::map<std::string, std::string> kBadInputOutcomeAsPrediction = [] {
  const std::string unreadable = "ERROR: Couldn't read: a.png";
  std::map<std::string, std::string> outcomes;
  for (const char* name : {"bomb_2000000000x1.png",
                           "chunk_cut_after_its_header.png",
                           "chunk_cut_after_its_header_after_image_data.png",
                           "empty_file.png",
                           "header_cut_short.png",
                           "header_with_bad_crc.png",
                           "huge_colour_profile_chunk.png",
                           "huge_compressed_text_chunk.png",
                           "huge_image_data_chunk.png",
                           "huge_international_text_chunk.png",
                           "huge_text_chunk.png",
                           "huge_text_chunk_after_image_data.png",
                           "huge_unknown_chunk.png",
                           "image_data_cut_short.png",
                           "interlaced_missing_end_chunk.png",
                           "missing_end_chunk.png",
                           "signature_only.png",
                           "text_before_header.png",
                           "text_file.png",
                           "unassigned_distance_codeword.png",
                           "zero_width.png"})
    outcomes[name] = unreadable;
  // Its header reads, and claims another size than the 1 x 1 ground truth beside it.
  outcomes["bomb_100000x100000.png"] = "ERROR: Input must be png, 1 channel, 16 bit, 1 x 1px";
  return outcomes;
}();

const std::string kBadInputs = GRENDLOCK_BAD_INPUTS;

class BadInput : public testing::TestWithParam<std::string> {};

// Each file on either side of a pair, with a 16-bit gray partner of its header's size: the
// pair's message, no product, no statistics, and a cost in memory of a few megabytes, whatever
// the file claims.
TEST_P(BadInput, EndsTheRunCheaplyOnEitherSide) {
  const std::string name = GetParam();
  const auto outcome = kBadInputOutcomeAsPrediction.find(name);
  ASSERT_NE(outcome, kBadInputOutcomeAsPrediction.end()) << "no expected outcome for " << name;
  const std::string file = readFile(kBadInputs + "/" + name);
  ASSERT_LE(file.size(), 512u);
  uint32_t w = 1, h = 1;
  partnerSize(file, w, h);
  for (const bool asGroundTruth : {true, false}) {
    SCOPED_TRACE(asGroundTruth ? "as ground truth" : "as prediction");
    Scratch r;
    writeFile(asGroundTruth ? r.gt("a.png") : r.pred("a.png"), file);
    writeFlat16(asGroundTruth ? r.pred("a.png") : r.gt("a.png"), w, h, 700);
    const Result res = r.run();
    const std::string message = asGroundTruth ? "ERROR: Couldn't read: a.png" : outcome->second;
    EXPECT_EQ(res.out, opening(r.args(), 1) + processing({"a"}) + lines({message}) + kFailureTail);
    EXPECT_EQ(res.status, 2);
    // libpng may warn about what it meets; nothing else is said there.
    std::istringstream err(res.err);
    for (std::string line; std::getline(err, line);)
      EXPECT_EQ(line.rfind("libpng warning: ", 0), 0u) << line;
    EXPECT_LT(res.peakKiB, 64 * 1024);
    EXPECT_EQ(productCount(r, "a"), 0);
    EXPECT_FALSE(exists(r.stats()));
  }
}

INSTANTIATE_TEST_SUITE_P(Folder, BadInput, testing::ValuesIn(listDir(kBadInputs)),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(BadInputs, EveryExpectedOutcomeHasItsFile) {
  for (const auto& [name, message] : kBadInputOutcomeAsPrediction)
    EXPECT_TRUE(exists(kBadInputs + "/" + name)) << name;
}

// ---------------------------------------------------------------- write failures

// Each with a real file-size limit that the tool itself must meet: the signal a write beyond the
// limit sends keeps its default action in the child, which would kill the run.

// Products of 1 x 1 pairs are all below 85 bytes and their error text is 81 bytes, while
// the statistics file is several hundred: limits between these make one kind of write fail.
TEST(WriteFailure, StatisticsFile) {
  Scratch r;
  r.pair("a.png", 1, 1, 1.0, 2.0);
  r.pair("b.png", 1, 1, 1.0, 3.0);
  writeFile(r.stats(), kEarlierStats);
  const Result res = r.run(fixtures::fileSizeLimit(300));
  EXPECT_EQ(res.out,
            opening(r.args(), 2) + processing({"a", "b"}) + lines({kStatsFailure}) + kFailureTail);
  EXPECT_EQ(res.status, 2);
  expectAllProducts(r, "a");
  expectAllProducts(r, "b");
  expectEarlierStatsKept(r, {"a.png", "b.png"});
}

// The statistics file is written beside its place and renamed into it; a directory in that place
// makes the rename fail, and nothing of the attempt stays.
TEST(WriteFailure, StatisticsFileCannotReplaceADirectory) {
  Scratch r;
  r.pair("a.png", 2, 2, 1.0, 2.0);
  fixtures::makeDir(r.stats());
  const Result res = r.run();
  EXPECT_EQ(res.out,
            opening(r.args(), 1) + processing({"a"}) + lines({kStatsFailure}) + kFailureTail);
  EXPECT_EQ(res.status, 2);
  expectAllProducts(r, "a");
  EXPECT_EQ(listDir(r.stats()), Names{});
  Names expected = kProductDirs;
  expected.insert(expected.end(), {"a.png", "stats_depth.txt"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listDir(r.pred()), expected);
}

// Each image product in turn fails to fit: the limit lies between the largest file written before
// it and its own size, both measured in a run without limit. The products before it stay whole,
// it leaves no cut file, and the run ends with the pair's failure.
TEST(WriteFailure, EachImageProduct) {
  struct Case {
    const char* product;
    std::function<void(const Scratch&)> writeLargePair;  // pair b, whose product is large
  };
  // Ground truth only in the first row, which the error image never evaluates: that picture is
  // black and small, while the renderings of a noisy prediction are not.
  const auto borderTruth = [](const Scratch& r, bool oddColumnHoles) {
    const size_t w = 64, h = 64;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> sample(256, 100 * 256);
    std::vector<uint16_t> truth(w * h, 0), prediction(w * h);
    for (size_t u = 0; u < w; ++u) truth[u] = 100 * 256;
    for (size_t k = 0; k < w * h; ++k)
      prediction[k] = oddColumnHoles && k % 2 == 1 ? 0 : static_cast<uint16_t>(sample(rng));
    writeGray16(r.gt("b.png"), w, h, truth);
    writeGray16(r.pred("b.png"), w, h, prediction);
  };
  const std::vector<Case> cases = {
      {"errors_img",
       [](const Scratch& r) { writeNoisyPair(r.gt("b.png"), r.pred("b.png"), 32, 32); }},
      {"depth_orig", [&](const Scratch& r) { borderTruth(r, false); }},
      // Holes in every other column: the filled prediction is twice as noisy as the raw one.
      {"depth_ipol", [&](const Scratch& r) { borderTruth(r, true); }},
  };
  const Names order = {"errors_out", "errors_img", "depth_orig", "depth_ipol"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    const auto setUp = [&](const Scratch& r) {
      r.pair("a.png", 1, 1, 1.0, 2.0);
      c.writeLargePair(r);
      r.pair("c.png", 1, 1, 1.0, 2.0);
    };
    Scratch unlimited;
    setUp(unlimited);
    ASSERT_EQ(unlimited.run().status, 0);
    size_t before = 0;
    for (const auto& dir : kProductDirs)
      before = std::max(before, readFile(unlimited.product(dir, "a")).size());
    const auto at = std::find(order.begin(), order.end(), c.product);
    for (auto dir = order.begin(); dir != at; ++dir)
      before = std::max(before, readFile(unlimited.product(*dir, "b")).size());
    const size_t own = readFile(unlimited.product(c.product, "b")).size();
    ASSERT_LT(before, own);

    Scratch r;
    setUp(r);
    writeFile(r.stats(), kEarlierStats);
    const Result res = r.run(fixtures::fileSizeLimit((before + own) / 2));
    EXPECT_EQ(res.out, opening(r.args(), 3) + processing({"a", "b"}) +
                           lines({"ERROR: Couldn't read: b.png"}) + kFailureTail);
    EXPECT_EQ(res.status, 2);
    expectAllProducts(r, "a");
    for (auto dir = order.begin(); dir != at; ++dir)
      EXPECT_EQ(readFile(r.product(*dir, "b")), readFile(unlimited.product(*dir, "b"))) << *dir;
    for (auto dir = at; dir != order.end(); ++dir)
      EXPECT_FALSE(exists(r.product(*dir, "b"))) << *dir;
    EXPECT_FALSE(exists(r.product("image_0", "b")));
    EXPECT_EQ(productCount(r, "c"), 0);
    expectEarlierStatsKept(r, {"a.png", "b.png", "c.png"});
  }
}

TEST(WriteFailure, ErrorText) {
  Scratch r;
  r.pair("a.png", 1, 1, 1.0, 2.0);
  r.pair("b.png", 1, 1, 1.0, 200.0);  // fields like "39601.000000 " make its text 91 bytes
  r.pair("c.png", 1, 1, 1.0, 2.0);
  writeFile(r.stats(), kEarlierStats);
  const Result res = r.run(fixtures::fileSizeLimit(85));
  EXPECT_EQ(res.out,
            opening(r.args(), 3) + processing({"a", "b"}) + lines({kStatsFailure}) + kFailureTail);
  EXPECT_EQ(res.status, 2);
  expectAllProducts(r, "a");
  EXPECT_EQ(readFile(r.product("errors_out", "a")),
            "1.000000 1.000000 0.500000 0.500000 0.693147 0.693147 0.000000 1.000000 1.000000 ");
  // A cut text would pass for a result: none is left.
  for (const char* dir : {"errors_out", "errors_img", "depth_orig", "depth_ipol", "image_0"})
    EXPECT_FALSE(exists(r.product(dir, "b"))) << dir;
  EXPECT_EQ(productCount(r, "c"), 0);
  expectEarlierStatsKept(r, {"a.png", "b.png", "c.png"});
}

}  // namespace
