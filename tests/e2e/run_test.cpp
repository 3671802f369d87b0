// Whole runs of the built tool compared with the reference model: console text, exit status and
// every file a run leaves, over a table of generated data sets. It shows how the stages are wired
// together, which the tests of each stage alone cannot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "fixtures.h"
#include "reference_model.h"

using namespace grendlock;

namespace {

using fixtures::TempDir;
using model::InputDirectory;
using model::InputFile;
using Samples = std::vector<uint16_t>;

// ---------------------------------------------------------------- generated depth maps

// A street-like scene: far at the top, near at the bottom, with some texture along the rows.
double sceneDepth(int u, int v, int h) {
  return 4.0 + 76.0 * (1.0 - (v + 0.5) / h) + 3.0 * std::sin(u * 0.37) * std::cos(v * 0.11);
}

uint16_t sampleFor(double depth) {
  return static_cast<uint16_t>(std::min(65535.0, std::max(1.0, std::round(depth * 256.0))));
}

enum class Truth {
  Scan,     // sparse like a laser scan: about 12 % valid, none in the top third
  Dense,    // 90 % valid
  Edges,    // dense, with the smallest and largest samples among the others
  Shallow,  // depths of at most 1.0: each rendering then chooses its own scale
  NoDepth,  // no valid pixel
};

Samples truthSamples(std::mt19937& rng, int w, int h, Truth truth) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const uint16_t edges[] = {1, 2, 255, 256, 257, 65534, 65535};
  Samples s(static_cast<size_t>(w) * h, 0);
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      uint16_t& x = s[static_cast<size_t>(v) * w + u];
      const double r = unit(rng);
      switch (truth) {
        case Truth::Scan:
          if ((h < 3 || v >= h / 3) && r < 0.12) x = sampleFor(sceneDepth(u, v, h));
          break;
        case Truth::Dense:
          if (r < 0.9) x = sampleFor(sceneDepth(u, v, h));
          break;
        case Truth::Edges:
          if (r < 0.3)
            x = edges[static_cast<size_t>(unit(rng) * 7)];
          else if (r < 0.9)
            x = sampleFor(sceneDepth(u, v, h));
          break;
        case Truth::Shallow:
          if (r < 0.5) x = static_cast<uint16_t>(1 + unit(rng) * 255);
          break;
        case Truth::NoDepth:
          break;
      }
    }
  // Only NoDepth goes without a valid pixel: the last one of the bottom row then has one.
  if (truth != Truth::NoDepth && std::all_of(s.begin(), s.end(), [](uint16_t x) { return x == 0; }))
    s.back() = sampleFor(sceneDepth(w - 1, h - 1, h));
  return s;
}

// Kinds of holes in a prediction, to be combined.
enum Holes : unsigned {
  kScattered = 1,  // single pixels, also where the ground truth is scored
  kRuns = 2,       // runs of up to eight inside rows
  kRowEnds = 4,    // at the start and the end of rows
  kHoleRows = 8,   // rows made only of holes, the first and the last row among them
  kEmpty = 16,     // nothing but holes
  kAllHoles = kScattered | kRuns | kRowEnds | kHoleRows,
};

// A dense prediction of the scene, off by errors from 0.01 % to 200 % (every error class).
Samples predictionSamples(std::mt19937& rng, int w, int h, unsigned holes, double scale = 1.0) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Samples s(static_cast<size_t>(w) * h);
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      const double error = std::pow(10.0, -4.0 + 4.3 * unit(rng)) * (unit(rng) < 0.5 ? -0.5 : 1.0);
      s[static_cast<size_t>(v) * w + u] = sampleFor(scale * sceneDepth(u, v, h) * (1.0 + error));
    }
  auto hole = [&](int u, int v) { s[static_cast<size_t>(v) * w + u] = 0; };
  for (int v = 0; v < h; ++v) {
    if ((holes & kHoleRows) && (v == 0 || v == h - 1 || unit(rng) < 0.1)) {
      for (int u = 0; u < w; ++u) hole(u, v);
      continue;
    }
    if ((holes & kRowEnds) && unit(rng) < 0.5) {
      const int k = 1 + static_cast<int>(unit(rng) * std::min(w, 5));
      for (int u = 0; u < k && u < w; ++u) hole(u, v);
      for (int u = std::max(0, w - k); u < w; ++u) hole(u, v);
    }
    if ((holes & kRuns) && w > 2)
      for (int n = 0; n < 1 + w / 16; ++n) {
        const int start = 1 + static_cast<int>(unit(rng) * (w - 2));
        const int length = 1 + static_cast<int>(unit(rng) * 8);
        for (int u = start; u < std::min(w - 1, start + length); ++u) hole(u, v);
      }
    if (holes & kScattered)
      for (int u = 0; u < w; ++u)
        if (unit(rng) < 0.03) hole(u, v);
  }
  if (holes & kEmpty) std::fill(s.begin(), s.end(), 0);
  return s;
}

InputFile gray(const std::string& name, int w, int h, Samples samples, int bitDepth = 16) {
  InputFile f;
  f.name = name;
  f.bitDepth = bitDepth;
  f.width = w;
  f.height = h;
  f.samples = std::move(samples);
  return f;
}

InputFile notPng(const std::string& name, const std::string& bytes) {
  InputFile f;
  f.name = name;
  f.form = InputFile::Form::NotPng;
  f.bytes = bytes;
  return f;
}

// The PNG's bytes, as png++ writes it.
std::string encoded(const TempDir& scratch, const InputFile& f, bool interlaced) {
  const std::string path = scratch / "encoded.png";
  if (f.bitDepth == 16) {
    fixtures::writeGray16(path, f.width, f.height, f.samples, interlaced);
  } else {
    png::image<png::gray_pixel> image(f.width, f.height);
    for (int v = 0; v < f.height; ++v)
      for (int u = 0; u < f.width; ++u)
        image[v][u] = static_cast<png::byte>(f.samples[static_cast<size_t>(v) * f.width + u]);
    image.write(path);
  }
  return fixtures::readFile(path);
}

// ---------------------------------------------------------------- the data sets

struct DataSet {
  const char* label;
  std::vector<std::string> argv;
  InputDirectory gt, pred;           // in the directories "gt" and "pred" of the run's scratch root
  std::set<std::string> interlaced;  // names of files written interlaced (the same samples)
};

void addPair(DataSet& set, std::mt19937& rng, const std::string& gtName,
             const std::string& predName, int w, int h, Truth truth, unsigned holes) {
  set.gt.files.push_back(gray(gtName, w, h, truthSamples(rng, w, h, truth)));
  set.pred.files.push_back(gray(predName, w, h, predictionSamples(rng, w, h, holes)));
}

std::vector<DataSet> dataSets() {
  std::mt19937 rng(2024);
  const std::vector<std::string> argv = {"grendlock", "gt", "pred"};
  std::vector<DataSet> sets;
  auto set = [&](const char* label) -> DataSet& {
    sets.push_back({label, argv, {}, {}, {}});
    return sets.back();
  };
  char name[32];
  auto numbered = [&](int k) {
    std::snprintf(name, sizeof name, "%06d.png", k);
    return std::string(name);
  };

  addPair(set("one pixel"), rng, "a.png", "a.png", 1, 1, Truth::Dense, 0);

  {
    // Past the twentieth pair no products; sizes and kinds of holes vary from pair to pair.
    DataSet& s = set("25 pairs of laser scans and dense predictions with every kind of hole");
    const int sizes[][2] = {{48, 30}, {17, 9}, {3, 3}, {64, 5}, {1, 12}, {12, 1}, {33, 17}};
    const unsigned holes[] = {0, kScattered, kRuns, kRowEnds, kHoleRows, kAllHoles, kEmpty};
    for (int k = 0; k < 25; ++k) {
      const int w = sizes[k % 7][0], h = sizes[k % 7][1];
      addPair(s, rng, numbered(k), numbered(k), w, h, h < 3 ? Truth::Dense : Truth::Scan,
              holes[(k / 7 + k) % 7]);
    }
    // Interlaced predictions are filled once every pass is in: with products and without.
    s.interlaced = {numbered(3), numbered(22)};
  }

  addPair(set("a camera-sized pair"), rng, "frame.png", "frame.png", 1216, 352, Truth::Scan,
          kAllHoles);

  {
    // Heights around the 4096 rows that the metrics keep per strip of columns.
    DataSet& s = set("narrow pairs of 4064 to 4100 rows");
    const int sizes[][2] = {{2, 4065}, {3, 4095}, {5, 4096}, {3, 4100}, {1, 4097}, {17, 4064}};
    for (int k = 0; k < 6; ++k)
      addPair(s, rng, numbered(k), numbered(k), sizes[k][0], sizes[k][1], Truth::Dense,
              kScattered | kRuns);
  }

  {
    DataSet& s = set("edge samples, and a ground truth of 8 bits");
    addPair(s, rng, "a.png", "a.png", 40, 20, Truth::Edges, kScattered);
    Samples eight(30 * 10);
    for (size_t k = 0; k < eight.size(); ++k) eight[k] = static_cast<uint16_t>((k * 37) % 256);
    s.gt.files.push_back(gray("b.png", 30, 10, eight, 8));
    s.pred.files.push_back(gray("b.png", 30, 10, predictionSamples(rng, 30, 10, kRuns, 0.5)));
  }

  {
    DataSet& s = set("ground truth no deeper than 1.0: each rendering its own scale");
    s.gt.files.push_back(gray("a.png", 20, 12, truthSamples(rng, 20, 12, Truth::Shallow)));
    s.pred.files.push_back(
        gray("a.png", 20, 12, predictionSamples(rng, 20, 12, kScattered | kHoleRows, 0.02)));
  }

  {
    // Pairing is by position: the names differ. Unlisted names stay as they are.
    DataSet& s = set("names: an empty prefix, unlisted files, trailing slashes");
    s.argv = {"grendlock", "gt/", "pred//"};
    addPair(s, rng, ".png", "p.png", 6, 4, Truth::Dense, kRuns);
    addPair(s, rng, "b.tar.png", "q.png", 5, 5, Truth::Dense, kRowEnds);
    for (auto* dir : {&s.gt, &s.pred})
      for (const char* unlisted : {"c.PNG", "c.png.bak", "png", "c.png~"})
        dir->files.push_back(gray(unlisted, 2, 2, {256, 256, 256, 256}));
  }

  {
    DataSet& s = set("a ground truth without depth in the third of five pairs");
    for (int k = 0; k < 5; ++k)
      addPair(s, rng, numbered(k), numbered(k), 9, 7, k == 2 ? Truth::NoDepth : Truth::Dense,
              kScattered);
  }

  {
    DataSet& s = set("an 8-bit prediction in the second pair");
    addPair(s, rng, "a.png", "a.png", 9, 7, Truth::Dense, 0);
    s.gt.files.push_back(gray("b.png", 9, 7, truthSamples(rng, 9, 7, Truth::Dense)));
    s.pred.files.push_back(gray("b.png", 9, 7, Samples(63, 9), 8));
  }

  {
    DataSet& s = set("a prediction one pixel wider than its ground truth");
    s.gt.files.push_back(gray("a.png", 9, 7, truthSamples(rng, 9, 7, Truth::Dense)));
    s.pred.files.push_back(gray("a.png", 10, 7, predictionSamples(rng, 10, 7, 0)));
  }

  {
    DataSet& s = set("a prediction that is a text file");
    s.gt.files.push_back(gray("a.png", 4, 4, truthSamples(rng, 4, 4, Truth::Dense)));
    s.pred.files.push_back(notPng("a.png", "this is not a picture\n"));
  }

  {
    DataSet& s = set("a prediction cut short after its header");
    addPair(s, rng, "a.png", "a.png", 8, 8, Truth::Dense, kScattered);
    s.gt.files.push_back(gray("b.png", 8, 8, truthSamples(rng, 8, 8, Truth::Dense)));
    InputFile cut = gray("b.png", 8, 8, predictionSamples(rng, 8, 8, 0));
    cut.form = InputFile::Form::CutAfterHeader;  // its bytes are cut when they are written
    s.pred.files.push_back(cut);
  }

  {
    DataSet& s = set("a ground truth that is a text file");
    s.gt.files.push_back(notPng("a.png", "not a picture either\n"));
    s.pred.files.push_back(gray("a.png", 4, 4, predictionSamples(rng, 4, 4, 0)));
  }

  {
    DataSet& s = set("three ground truths, two predictions");
    for (int k = 0; k < 2; ++k) addPair(s, rng, numbered(k), numbered(k), 3, 3, Truth::Dense, 0);
    s.gt.files.push_back(gray(numbered(2), 3, 3, truthSamples(rng, 3, 3, Truth::Dense)));
  }

  set("no PNG file at all").gt.files.push_back(notPng("readme.txt", "ground truth goes here\n"));

  {
    DataSet& s = set("both directories missing");
    s.gt.exists = s.pred.exists = false;
  }

  {
    DataSet& s = set("the prediction directory missing");
    addPair(s, rng, "a.png", "a.png", 2, 2, Truth::Dense, 0);
    s.pred = {false, {}};
  }

  {
    DataSet& s = set("one argument only");
    s.argv = {"grendlock", "gt"};
    addPair(s, rng, "a.png", "a.png", 2, 2, Truth::Dense, 0);
  }
  return sets;
}

// ---------------------------------------------------------------- running and comparing

// Writes a directory's files and fills in the bytes the model needs for them.
void writeDirectory(const TempDir& root, const std::string& dir, InputDirectory& files,
                    const std::set<std::string>& interlaced = {}) {
  if (!files.exists) return;
  fixtures::makeDir(root / dir);
  for (auto& f : files.files) {
    if (f.form != InputFile::Form::NotPng) {
      f.bytes = encoded(root, f, interlaced.count(f.name) != 0);
      if (f.form == InputFile::Form::CutAfterHeader) f.bytes.resize(f.bytes.size() - 14);
    }
    fixtures::writeFile(root / (dir + "/" + f.name), f.bytes);
  }
  ::remove((root / "encoded.png").c_str());
}

std::string firstDifference(const std::vector<uint8_t>& real, const std::vector<uint8_t>& model,
                            int width) {
  if (real.size() != model.size()) return "sizes differ";
  for (size_t k = 0; k < real.size(); ++k)
    if (real[k] != model[k]) {
      const size_t pixel = k / 3;
      return "pixel (" + std::to_string(pixel % width) + ", " + std::to_string(pixel / width) +
             ") channel " + std::to_string(k % 3) + ": " + std::to_string(real[k]) +
             " instead of " + std::to_string(model[k]);
    }
  return "";
}

// Every file below the prediction directory is one the model names, with its bytes or pixels;
// none is missing and no other is there.
void expectPredictionDirectory(const std::string& dir, const model::RunOutcome& expected) {
  const fixtures::Tree tree = fixtures::readTree(dir);
  EXPECT_EQ(tree.directories, expected.directories);
  for (const auto& [path, bytes] : tree.files) {
    SCOPED_TRACE(path);
    const auto picture = expected.pictures.find(path);
    if (picture != expected.pictures.end()) {
      size_t w = 0, h = 0;
      std::vector<uint8_t> pixels;
      try {
        pixels = fixtures::rgbPixelsOf(dir + "/" + path, w, h);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      EXPECT_EQ(w, static_cast<size_t>(picture->second.width));
      EXPECT_EQ(h, static_cast<size_t>(picture->second.height));
      EXPECT_EQ(firstDifference(pixels, picture->second.rgb, picture->second.width), "");
      continue;
    }
    const auto file = expected.files.find(path);
    if (file == expected.files.end()) {
      ADD_FAILURE() << "a file the run should not leave";
      continue;
    }
    EXPECT_EQ(bytes, file->second);
  }
  for (const auto& [path, picture] : expected.pictures)
    EXPECT_EQ(tree.files.count(path), 1u) << "missing: " << path;
  for (const auto& [path, bytes] : expected.files)
    EXPECT_EQ(tree.files.count(path), 1u) << "missing: " << path;
}

// A run may not need more: three standard streams, two files open at a time and some slack.
// One descriptor left open per pair makes the 25-pair set fail.
constexpr rlim_t kDescriptors = 16;

TEST(WholeRun, MatchesTheModel) {
  for (DataSet& set : dataSets()) {
    SCOPED_TRACE(set.label);
    TempDir root;
    writeDirectory(root, "gt", set.gt);
    writeDirectory(root, "pred", set.pred, set.interlaced);
    const fixtures::Tree gtBefore = fixtures::readTree(root / "gt");
    model::RunInputs inputs{set.argv, set.gt, set.pred};
    const model::RunOutcome expected = model::run(inputs);

    const fixtures::Result res =
        fixtures::runTool(set.argv, root.path(), fixtures::descriptorLimit(kDescriptors));
    EXPECT_EQ(res.out, expected.out);
    EXPECT_EQ(res.err, expected.err);
    EXPECT_EQ(res.status, expected.status);
    if (set.pred.exists) expectPredictionDirectory(root / "pred", expected);
    if (set.gt.exists) {
      EXPECT_TRUE(fixtures::readTree(root / "gt").files == gtBefore.files) << "inputs changed";
    }

    // Console lines reach a shared pipe in the order written: each is flushed as it ends.
    if (!expected.err.empty()) {
      TempDir again;
      writeDirectory(again, "gt", set.gt);
      writeDirectory(again, "pred", set.pred, set.interlaced);
      const fixtures::Result merged = fixtures::runTool(set.argv, again.path(), {}, {}, true);
      EXPECT_EQ(merged.out, expected.merged);
    }
  }
}

}  // namespace
