// Independent, deliberately plain re-statement of grendlock's numerical core and of a whole run, so
// that tests can compare the real code bit for bit and the real program byte for byte.
#ifndef GRENDLOCK_TESTS_REFERENCE_MODEL_H
#define GRENDLOCK_TESTS_REFERENCE_MODEL_H

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace model {

// Depth validity: NaN and every negative value (but not -0.0) are holes.
inline bool isValid(float d) { return d >= 0.0f; }

inline float sampleToDepth(uint16_t s) {
  if (s == 0) return -1.0f;
  return static_cast<float>(s) * 0.00390625f;
}

// Rows first, then columns; the column pass only extends the top and bottom borders.
inline void fillHoles(std::vector<float>& d, int w, int h) {
  if (w <= 0 || h <= 0) return;
  const std::size_t W = static_cast<std::size_t>(w);

  for (int v = 0; v < h; ++v) {
    float* row = d.data() + static_cast<std::size_t>(v) * W;

    int c = 0;
    for (int u = 0; u < w; ++u) {
      if (!isValid(row[u])) {
        ++c;
        continue;
      }
      if (c >= 1 && u - c > 0) {
        float left = row[u - c - 1];
        float right = row[u];
        float f = left;
        if (right < left) f = right;
        for (int k = u - c; k < u; ++k) row[k] = f;
      }
      c = 0;
    }

    int uf = -1;
    for (int u = 0; u < w; ++u) {
      if (isValid(row[u])) {
        uf = u;
        break;
      }
    }
    if (uf >= 0) {
      for (int u = 0; u < uf; ++u) row[u] = row[uf];
    }

    int ul = -1;
    for (int u = w - 1; u >= 0; --u) {
      if (isValid(row[u])) {
        ul = u;
        break;
      }
    }
    if (ul >= 0) {
      for (int u = ul + 1; u < w; ++u) row[u] = row[ul];
    }
  }

  for (int u = 0; u < w; ++u) {
    auto at = [&](int v) -> float& {
      return d[static_cast<std::size_t>(v) * W + static_cast<std::size_t>(u)];
    };

    int vf = -1;
    for (int v = 0; v < h; ++v) {
      if (isValid(at(v))) {
        vf = v;
        break;
      }
    }
    if (vf >= 0) {
      for (int v = 0; v < vf; ++v) at(v) = at(vf);
    }

    int vl = -1;
    for (int v = h - 1; v >= 0; --v) {
      if (isValid(at(v))) {
        vl = v;
        break;
      }
    }
    if (vl >= 0) {
      for (int v = vl + 1; v < h; ++v) at(v) = at(vl);
    }
  }
}

// Slots: mae, rmse, inverse mae, inverse rmse, log mae, log rmse,
// scale invariant log, abs relative, squared relative.
// Throws int 1 if the sizes differ or no ground-truth pixel is valid.
inline std::vector<float> depthError(const std::vector<float>& gt, const std::vector<float>& pred,
                                     int w, int h) {
  if (gt.size() != pred.size()) throw 1;
  std::vector<float> r(9, 0.0f);
  float s = 0.0f;
  uint32_t n = 0;

  // Column-major visit order fixes the order of every float addition.
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) {
      std::size_t idx =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      float g = gt[idx];
      float p = pred[idx];
      if (!(g >= 0.0f)) continue;

      float a = std::fabs(g - p);

      double invDiff = 1.0 / static_cast<double>(g) - 1.0 / static_cast<double>(p);
      float ri = std::fabs(static_cast<float>(invDiff));

      double logDiff = std::log(static_cast<double>(g)) - std::log(static_cast<double>(p));
      float l = std::fabs(static_cast<float>(logDiff));

      // Squares of the absolute values exactly: keep the compiler from squaring the signed
      // value instead, which differs for a NaN's sign.
      volatile float va = a, vr = ri, vl = l;
      a = va;
      ri = vr;
      l = vl;
      float aa = a * a;
      float rr = ri * ri;
      float ll = l * l;
      r[0] = r[0] + a;
      r[1] = r[1] + aa;
      r[2] = r[2] + ri;
      r[3] = r[3] + rr;
      r[4] = r[4] + l;
      r[5] = r[5] + ll;

      // Signed sum is carried in double for the one addition, then rounded back.
      s = static_cast<float>(logDiff + static_cast<double>(s));

      n = n + 1;

      float gg = g * g;
      r[7] = r[7] + a / g;
      r[8] = r[8] + aa / gg;
    }
  }

  if (n == 0) throw 1;

  float m = static_cast<float>(n);
  r[0] = r[0] / m;
  r[2] = r[2] / m;
  r[4] = r[4] / m;
  r[7] = r[7] / m;
  r[8] = r[8] / m;
  r[1] = std::sqrt(r[1] / m);
  r[3] = std::sqrt(r[3] / m);
  float q = r[5] / m;
  r[5] = std::sqrt(q);
  float ss = s * s;
  float mm = m * m;
  // Not clamped: rounding may leave a negative radicand and hence NaN.
  r[6] = std::sqrt(q - ss / mm);
  return r;
}

namespace detail {

// Keys ordered by luma: black, blue, red, magenta, green, cyan, yellow, white.
inline const int (&rampKeys())[8][3] {
  static const int keys[8][3] = {
      {0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 1, 0}, {1, 1, 1},
  };
  return keys;
}

inline const float (&rampWidths())[7] {
  static const float widths[7] = {0.114f, 0.185f, 0.114f, 0.174f, 0.114f, 0.185f, 0.114f};
  return widths;
}

// Edges are float running sums, not the rounded decimal lumas: keys 5 and 6 end one ulp high.
inline void rampEdges(float edges[8]) {
  edges[0] = 0.0f;
  for (int s = 0; s < 7; ++s) edges[s + 1] = edges[s] + rampWidths()[s];
}

inline void rampSlopes(float slopes[7]) {
  for (int s = 0; s < 7; ++s) slopes[s] = 1.0f / rampWidths()[s];
}

// Channel truncation toward zero; the value never leaves [0, 256) except by a hair below zero.
inline uint8_t truncChannel(double v) {
  int i = static_cast<int>(v);
  return static_cast<uint8_t>(i);
}

}  // namespace detail

inline std::vector<uint8_t> colorPixels(const std::vector<float>& d, int w, int h, float scale) {
  std::size_t count =
      (w > 0 && h > 0) ? static_cast<std::size_t>(w) * static_cast<std::size_t>(h) : 0;

  if (scale <= 1.0f) {
    float mx = -1.0f;
    for (std::size_t i = 0; i < count; ++i) {
      if (d[i] > mx) mx = d[i];
    }
    if (mx < 1.0f) mx = 1.0f;
    scale = mx;
  }

  float edges[8];
  float slopes[7];
  detail::rampEdges(edges);
  detail::rampSlopes(slopes);
  const int(&keys)[8][3] = detail::rampKeys();

  std::vector<uint8_t> out(count * 3, 0);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      std::size_t idx =
          static_cast<std::size_t>(v) * static_cast<std::size_t>(w) + static_cast<std::size_t>(u);
      float x = d[idx] / scale;
      if (x < 0.0f) {
        x = 0.0f;
      } else if (x > 1.0f) {
        x = 1.0f;
      }

      int seg = -1;
      for (int s = 0; s < 7; ++s) {
        if (x < edges[s + 1]) {
          seg = s;
          break;
        }
      }
      uint8_t* px = &out[idx * 3];
      if (seg < 0) {
        // x == 1.0, and also NaN, which fails every comparison.
        px[0] = 255;
        px[1] = 255;
        px[2] = 255;
        continue;
      }

      float t = x - edges[seg];
      float ts = t * slopes[seg];
      float wt = 1.0f - ts;
      double wd = static_cast<double>(wt);
      for (int c = 0; c < 3; ++c) {
        double value = (static_cast<double>(keys[seg + 1][c]) * (1.0 - wd) +
                        static_cast<double>(keys[seg][c]) * wd) *
                       255.0;
        px[c] = detail::truncChannel(value);
      }
    }
  }
  return out;
}

namespace detail {

// Error classes: lower bound, upper bound, red, green, blue.
inline const float (&errorClasses())[10][5] {
  static const float lc[10][5] = {
      {0.0f, 0.0625f, 49.0f, 54.0f, 149.0f},   {0.0625f, 0.125f, 69.0f, 117.0f, 180.0f},
      {0.125f, 0.25f, 116.0f, 173.0f, 209.0f}, {0.25f, 0.5f, 171.0f, 217.0f, 233.0f},
      {0.5f, 1.0f, 224.0f, 243.0f, 248.0f},    {1.0f, 2.0f, 254.0f, 224.0f, 144.0f},
      {2.0f, 4.0f, 253.0f, 174.0f, 97.0f},     {4.0f, 8.0f, 244.0f, 109.0f, 67.0f},
      {8.0f, 16.0f, 215.0f, 48.0f, 39.0f},     {16.0f, 1000000000.0f, 165.0f, 0.0f, 38.0f},
  };
  return lc;
}

}  // namespace detail

// img is the judged image, ref the one whose valid pixels are evaluated.
inline std::vector<uint8_t> errorPixels(const std::vector<float>& img,
                                        const std::vector<float>& ref, int w, int h,
                                        bool logClasses) {
  std::size_t count =
      (w > 0 && h > 0) ? static_cast<std::size_t>(w) * static_cast<std::size_t>(h) : 0;
  std::vector<uint8_t> out(count * 3, 0);
  if (h <= 2 || w <= 2) return out;

  const float(&lc)[10][5] = detail::errorClasses();
  const std::size_t W = static_cast<std::size_t>(w);

  for (int v = 1; v <= h - 2; ++v) {
    for (int u = 1; u <= w - 2; ++u) {
      std::size_t idx = static_cast<std::size_t>(v) * W + static_cast<std::size_t>(u);
      float d = ref[idx];
      if (!(d >= 0.0f)) continue;
      float p = img[idx];
      float err = std::fabs(p - d);

      uint8_t col[3] = {0, 0, 0};
      if (logClasses) {
        double errd = static_cast<double>(err);
        double absd = static_cast<double>(std::fabs(d));
        double a = errd * 20.0 / absd;
        double b = errd / 3.0;
        // b wins ties and a NaN a.
        double pick = (a < b) ? a : b;
        float e = static_cast<float>(pick);
        for (int k = 0; k < 10; ++k) {
          if (lc[k][0] <= e && e < lc[k][1]) {
            col[0] = static_cast<uint8_t>(static_cast<int>(lc[k][2]));
            col[1] = static_cast<uint8_t>(static_cast<int>(lc[k][3]));
            col[2] = static_cast<uint8_t>(static_cast<int>(lc[k][4]));
          }
        }
      } else {
        double errd = static_cast<double>(err);
        if (errd > 5.0) {
          col[0] = 255;
          col[1] = 255;
          col[2] = 255;
        } else {
          float ratio = static_cast<float>(errd / 5.0);
          double gv = static_cast<double>(ratio) * 255.0;
          // A NaN error has no defined truncation; x86 yields INT_MIN, whose low byte is 0.
          uint8_t g = static_cast<uint8_t>(std::isnan(gv) ? 0 : static_cast<int>(gv));
          col[0] = g;
          col[1] = g;
          col[2] = g;
        }
      }

      for (int dv = -1; dv <= 1; ++dv) {
        for (int du = -1; du <= 1; ++du) {
          std::size_t o = static_cast<std::size_t>(v + dv) * W + static_cast<std::size_t>(u + du);
          out[o * 3 + 0] = col[0];
          out[o * 3 + 1] = col[1];
          out[o * 3 + 2] = col[2];
        }
      }
    }
  }
  return out;
}

// Any table of rows indexable by column (vectors, fixed arrays).
template <typename Table>
inline float statMean(const Table& t, int i) {
  float sum = 0.0f;
  for (std::size_t r = 0; r < t.size(); ++r) sum = sum + t[r][static_cast<std::size_t>(i)];
  // Empty table: 0.0f / 0.0f, a NaN.
  return sum / static_cast<float>(t.size());
}

// Divides column sums; it does not weight individual values.
template <typename Table>
inline float statWeightedMean(const Table& t, int i, int w) {
  float vs = 0.0f;
  float ws = 0.0f;
  for (std::size_t r = 0; r < t.size(); ++r) {
    vs = vs + t[r][static_cast<std::size_t>(i)];
    ws = ws + t[r][static_cast<std::size_t>(w)];
  }
  if (ws < 1.0f) return vs;
  return vs / ws;
}

// Among equal values (0.0 and -0.0) the first in table order is kept.
template <typename Table>
inline float statMin(const Table& t, int i) {
  float best = std::numeric_limits<float>::quiet_NaN();
  bool have = false;
  for (std::size_t r = 0; r < t.size(); ++r) {
    float v = t[r][static_cast<std::size_t>(i)];
    if (std::isnan(v)) continue;
    if (!have || v < best) {
      best = v;
      have = true;
    }
  }
  return best;
}

template <typename Table>
inline float statMax(const Table& t, int i) {
  float best = std::numeric_limits<float>::quiet_NaN();
  bool have = false;
  for (std::size_t r = 0; r < t.size(); ++r) {
    float v = t[r][static_cast<std::size_t>(i)];
    if (std::isnan(v)) continue;
    if (!have || v > best) {
      best = v;
      have = true;
    }
  }
  return best;
}

// ---------------------------------------------------------------- the whole run

// A file of an input directory as a run meets it.
struct InputFile {
  enum class Form {
    Png,             // reads whole
    CutAfterHeader,  // its header reads, the rest does not (cut short, broken pixel data)
    NotPng,          // not even the header reads
  };
  std::string name;
  std::string bytes;  // its contents, which the ground-truth copy reproduces
  Form form = Form::Png;
  // From the header (Png and CutAfterHeader): PNG colour type code (0 is gray), bit depth, size.
  int colorType = 0;
  int bitDepth = 16;
  int width = 0;
  int height = 0;
  std::vector<uint16_t> samples;  // Png only, gray only: the file's own samples, row-major
};

struct InputDirectory {
  bool exists = true;
  std::vector<InputFile> files;
};

struct RunInputs {
  std::vector<std::string> argv;  // program name included; argv[1] names groundTruth, argv[2]
                                  // prediction when there are three
  InputDirectory groundTruth;
  InputDirectory prediction;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // row-major, red, green, blue
};

// Everything a run leaves: console text, exit status and the prediction directory's contents
// (its input files included), by path relative to that directory.
struct RunOutcome {
  std::string out;
  std::string err;
  std::string merged;  // both streams in the order written, as one pipe would receive them
  int status = 0;
  std::set<std::string> directories;
  std::map<std::string, std::string> files;  // by their bytes
  std::map<std::string, Picture> pictures;   // 8-bit RGB PNG files, by their pixels
};

namespace detail {

const char* const kMetricNames[9] = {"mae",
                                     "rmse",
                                     "inverse mae",
                                     "inverse rmse",
                                     "log mae",
                                     "log rmse",
                                     "scale invariant log",
                                     "abs relative",
                                     "squared relative"};

inline std::string printed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The name filter: "." and ".." dropped, then exactly ".png" from the last "." on.
inline bool listed(const std::string& name) {
  if (name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".png") == 0;
}

// The listed files in byte order of their names (no locale), or none with count -1.
inline std::vector<const InputFile*> listing(const InputDirectory& dir, int& count) {
  std::vector<const InputFile*> files;
  if (!dir.exists) {
    count = -1;
    return files;
  }
  for (const auto& f : dir.files)
    if (listed(f.name)) files.push_back(&f);
  for (std::size_t i = 1; i < files.size(); ++i)
    for (std::size_t k = i; k > 0 && files[k]->name < files[k - 1]->name; --k)
      std::swap(files[k], files[k - 1]);
  count = static_cast<int>(files.size());
  return files;
}

// A gray file converted to 16-bit samples (an 8-bit sample v becomes v * 256), then to depths.
inline std::vector<float> depthsOf(const InputFile& f) {
  if (f.colorType != 0 || (f.bitDepth != 16 && f.bitDepth != 8))
    throw std::logic_error("the model loads 8- and 16-bit gray files only");
  std::vector<float> d(f.samples.size());
  for (std::size_t k = 0; k < d.size(); ++k) {
    const uint32_t s = f.bitDepth == 16 ? f.samples[k] : f.samples[k] * 256u;
    d[k] = sampleToDepth(static_cast<uint16_t>(s));
  }
  return d;
}

struct Console {
  RunOutcome& o;
  void out(const std::string& line) {
    o.out += line + "\n";
    o.merged += line + "\n";
  }
  void err(const std::string& line) {
    o.err += line + "\n";
    o.merged += line + "\n";
  }
};

// The evaluation itself: true only when the summary was written.
inline bool evaluate(const RunInputs& in, RunOutcome& o, Console& console) {
  int gtCount = 0, predCount = 0;
  const std::vector<const InputFile*> gtFiles = listing(in.groundTruth, gtCount);
  const std::vector<const InputFile*> predFiles = listing(in.prediction, predCount);
  if (gtCount != predCount) {
    console.out("Number of groundtruth (" + std::to_string(gtCount) + ") and prediction files (" +
                std::to_string(predCount) + ") mismatch!");
    return false;
  }
  const int count = gtCount;
  console.out("Found " + std::to_string(count) + " groundtruth and " + std::to_string(count) +
              " prediction files!");
  if (count < 0) console.err(std::string("scandir: ") + std::strerror(ENOENT));

  if (in.prediction.exists)
    for (const char* dir : {"errors_out", "errors_img", "depth_orig", "depth_ipol", "image_0"})
      o.directories.insert(dir);

  std::vector<std::vector<float>> table;
  for (int i = 0; i < count; ++i) {
    const InputFile& gtFile = *gtFiles[static_cast<std::size_t>(i)];
    const InputFile& predFile = *predFiles[static_cast<std::size_t>(i)];
    const std::string prefix = gtFile.name.substr(0, gtFile.name.rfind('.'));
    console.out("Processing: " + prefix);
    const std::string couldNotRead = "ERROR: Couldn't read: " + prefix + ".png";

    if (gtFile.form != InputFile::Form::Png) {
      console.out(couldNotRead);
      return false;
    }
    const int w = gtFile.width, h = gtFile.height;
    const std::vector<float> gt = depthsOf(gtFile);
    if (predFile.form == InputFile::Form::NotPng) {  // the probe cannot read the header
      console.out(couldNotRead);
      return false;
    }
    if (!(predFile.colorType == 0 && predFile.bitDepth == 16 && predFile.width == w &&
          predFile.height == h)) {
      console.out("ERROR: Input must be png, 1 channel, 16 bit, " + std::to_string(w) + " x " +
                  std::to_string(h) + "px");
      return false;
    }
    if (predFile.form != InputFile::Form::Png) {
      console.out(couldNotRead);
      return false;
    }
    const std::vector<float> raw = depthsOf(predFile);
    std::vector<float> interpolated = raw;
    fillHoles(interpolated, w, h);
    std::vector<float> errors;
    try {
      errors = depthError(gt, interpolated, w, h);
    } catch (int) {  // the sizes agree after the probe: no valid ground-truth depth
      console.out("ERROR: Ground truth defect => Please write me an email!");
      console.out(couldNotRead);
      return false;
    }
    table.push_back(errors);
    if (i > 19) continue;

    std::string text;
    for (float v : errors) text += printed("%f ", static_cast<double>(v));
    o.files["errors_out/" + prefix + ".txt"] = text;
    o.pictures["errors_img/" + prefix + ".png"] = {w, h, errorPixels(interpolated, gt, w, h, true)};
    float scale = -1.0f;  // the largest ground-truth sample, for both renderings
    for (float g : gt)
      if (g > scale) scale = g;
    o.pictures["depth_orig/" + prefix + ".png"] = {w, h, colorPixels(raw, w, h, scale)};
    o.pictures["depth_ipol/" + prefix + ".png"] = {w, h, colorPixels(interpolated, w, h, scale)};
    for (const auto& f : in.groundTruth.files)
      if (f.name == prefix + ".png") o.files["image_0/" + prefix + ".png"] = f.bytes;
  }

  if (table.empty()) {
    console.out("ERROR: Couldn't generate/store output statistics!");
    return false;
  }
  // The file is in place before the console reports success.
  std::string stats;
  for (int j = 0; j < 9; ++j) {
    const std::string name = kMetricNames[j];
    stats += "mean " + name + ": " + printed("%f", static_cast<double>(statMean(table, j))) + " \n";
    stats += "min  " + name + ": " + printed("%f", static_cast<double>(statMin(table, j))) + " \n";
    stats += "max  " + name + ": " + printed("%f", static_cast<double>(statMax(table, j))) + " \n";
  }
  o.files["stats_depth.txt"] = stats;
  console.out("Done. Your evaluation results are:");
  for (int j = 0; j < 9; ++j)
    console.out(std::string("mean ") + kMetricNames[j] + ": " +
                printed("%g", static_cast<double>(statMean(table, j))));
  return true;
}

}  // namespace detail

// What the program prints, returns and leaves in the prediction directory for these inputs.
inline RunOutcome run(const RunInputs& in) {
  RunOutcome o;
  for (const auto& f : in.prediction.files) o.files[f.name] = f.bytes;
  detail::Console console{o};
  std::string echo;
  for (const auto& arg : in.argv) echo += arg + " ";
  console.out(echo);
  if (in.argv.size() != 3) {
    console.out("Usage: ./grendlock gt_dir prediction_dir");
    o.status = 1;
    return o;
  }
  console.out("Starting depth evaluation..");
  if (!detail::evaluate(in, o, console)) {
    console.out("An error occured while processing your results.");
    console.out(
        "Please make sure that the data in your result directory has the right format (compare "
        "to prediction/lumbrix_val)");
    o.status = 2;
    return o;
  }
  console.out("Your evaluation results are available at:");
  console.out(in.argv[2] + "/stats_depth.txt");
  o.status = 0;
  return o;
}

}  // namespace model

#endif  // GRENDLOCK_TESTS_REFERENCE_MODEL_H
