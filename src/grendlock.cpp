// The evaluation run and its stages: listing and pairing, metrics, products and the summary.
#include "grendlock.h"

#include <fcntl.h>

#include "file_descriptor.h"
#include "simd.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kMetricNames[9] = {"mae",
                                     "rmse",
                                     "inverse mae",
                                     "inverse rmse",
                                     "log mae",
                                     "log rmse",
                                     "scale invariant log",
                                     "abs relative",
                                     "squared relative"};

const char kStatsFailure[] = "ERROR: Couldn't generate/store output statistics!";

void say(const std::string& line) { std::cout << line << std::endl; }

// A scandir result, released entry by entry and then as an array.
class NameList {
 public:
  explicit NameList(const std::string& dir) {
    count_ = scandir(dir.c_str(), &entries_, png_select, alphasort);
  }
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  ~NameList() {
    if (count_ < 0 || entries_ == nullptr) return;
    for (int i = 0; i < count_; ++i) std::free(entries_[i]);
    std::free(entries_);
  }
  int count() const { return count_; }
  const char* name(int i) const { return entries_[i]->d_name; }

 private:
  struct dirent** entries_ = nullptr;
  int count_ = -1;
};

bool writeAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Byte copy that creates or replaces the destination; its outcome is deliberately not reported.
void copyFile(const std::string& from, const std::string& to) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return;
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (out.get() < 0) return;
  // Copying a file onto itself (an output directory given as ground truth, a link) must not
  // truncate it first.
  struct stat source, target;
  if (::fstat(in.get(), &source) != 0 || ::fstat(out.get(), &target) != 0) return;
  if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) return;
  if (::ftruncate(out.get(), 0) != 0) return;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !writeAll(out.get(), buffer, static_cast<size_t>(n))) return;
  }
}

void appendLine(std::string& text, const char* format, const char* name, float value) {
  char line[128];
  const int n = std::snprintf(line, sizeof line, format, name, static_cast<double>(value));
  if (n > 0) text.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// Writes `text` to a fresh file beside `path` and renames it over `path`, so that readers see
// the old file or the whole new one and a failure leaves the old one untouched.
bool replaceFile(const std::string& path, const std::string& text) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = writeAll(fd, text.data(), text.size());
  // Durable before it replaces the old file; a file system that cannot sync has nothing to report.
  ok = (::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP) && ok;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// Logarithm and reciprocal of every depth a 16-bit sample can hold, computed once with the very
// functions the metrics use, so that a lookup gives the same bits as the computation.
struct DepthTerms {
  double log;
  double inverse;
};

inline DepthTerms computeTerms(float depth) {
  const double d = static_cast<double>(depth);
  return {std::log(d), 1.0 / d};
}

const std::vector<DepthTerms>& depthTable() {
  static const std::vector<DepthTerms> table = [] {
    std::vector<DepthTerms> t(65536);
    for (uint32_t s = 1; s < t.size(); ++s)
      t[s] = computeTerms(static_cast<float>(s) * 0.00390625f);
    return t;
  }();
  return table;
}

// Table entry for a depth that is an exact multiple of 1/256 within the 16-bit range; any
// other depth is computed.
inline DepthTerms termsOf(const DepthTerms* table, float depth) {
  const float scaled = depth * 256.0f;  // exact: a power of two
  if (scaled >= 1.0f && scaled <= 65535.0f) {
    const auto index = static_cast<uint32_t>(scaled);
    if (static_cast<float>(index) == scaled) return table[index];
  }
  return computeTerms(depth);
}

// An absolute value as IEEE abs leaves it. Left alone, the compiler folds |x| * |x| into x * x,
// which gives a NaN the sign of x: a hole in the prediction would print "-nan" for "nan".
inline float opaque(float x) {
#if defined(__GNUC__) && defined(__SSE__) && (defined(__x86_64__) || defined(__i386__))
  __asm__("" : "+x"(x));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__("" : "+w"(x));
#else
  volatile float v = x;
  x = v;
#endif
  return x;
}

}  // namespace

int png_select(const struct dirent* entry) {
  const char* name = entry->d_name;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return 0;
  return std::strcmp(dot, ".png") == 0 ? 1 : 0;
}

ErrorVector depthError(const DepthImage& groundTruth, const DepthImage& prediction) {
  if (groundTruth.width != prediction.width || groundTruth.height != prediction.height) {
    say("ERROR: Wrong file size!");
    throw 1;
  }
  const DepthTerms* table = depthTable().data();
  // Running sums in locals: in the result they might alias the depth buffers for the compiler.
  float sumA = 0.0f, sumA2 = 0.0f, sumR = 0.0f, sumR2 = 0.0f, sumL = 0.0f, sumL2 = 0.0f;
  float sumRel = 0.0f, sumRel2 = 0.0f;
  float s = 0.0f;
  uint32_t n = 0;
  const size_t w = static_cast<size_t>(groundTruth.width);
  const auto visit = [&](float g, float p) {
    const DepthTerms tg = termsOf(table, g);
    const DepthTerms tp = termsOf(table, p);
    const float a = opaque(std::fabs(g - p));
    const float r = opaque(std::fabs(static_cast<float>(tg.inverse - tp.inverse)));
    const double logDifference = tg.log - tp.log;
    const float l = opaque(std::fabs(static_cast<float>(logDifference)));
    sumA += a;
    sumA2 += a * a;
    sumR += r;
    sumR2 += r * r;
    sumL += l;
    sumL2 += l * l;
    s = static_cast<float>(logDifference + static_cast<double>(s));
    ++n;
    sumRel += a / g;
    sumRel2 += (a * a) / (g * g);
  };
  // Column by column: this order fixes the order of every float addition. Walking a row-major
  // image down its columns misses the cache at every step, so the validity of a strip of
  // columns, one cache line wide, is first read row by row into bit masks (a few kilobytes on
  // the stack); each column of the strip then visits just its valid pixels, in row order.
  const size_t h = static_cast<size_t>(groundTruth.height);
  constexpr size_t kStrip = 16;
  constexpr size_t kMaskRows = 4096;
  const size_t words = (h + 31) / 32;
  for (size_t x0 = 0; x0 < w; x0 += kStrip) {
    const size_t columns = std::min(kStrip, w - x0);
    if (h <= kMaskRows) {
      uint32_t masks[kStrip][kMaskRows / 32];
      for (size_t c = 0; c < columns; ++c) std::fill_n(masks[c], words, 0u);
      for (size_t y = 0; y < h; ++y) {
        const float* row = groundTruth.data + y * w + x0;
        uint32_t valid = 0;
        size_t c = 0;
#ifdef GRENDLOCK_SSE2
        const __m128 zero = _mm_setzero_ps();
        for (; c + 4 <= columns; c += 4)
          valid |= static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(row + c), zero)))
                   << c;
#endif
        for (; c < columns; ++c) valid |= static_cast<uint32_t>(row[c] >= 0.0f) << c;
        while (valid != 0) {
          const unsigned c = static_cast<unsigned>(__builtin_ctz(valid));
          valid &= valid - 1;
          masks[c][y / 32] |= 1u << (y % 32);
        }
      }
      for (size_t c = 0; c < columns; ++c)
        for (size_t word = 0; word < words; ++word)
          for (uint32_t valid = masks[c][word]; valid != 0; valid &= valid - 1) {
            const size_t k = (word * 32 + static_cast<size_t>(__builtin_ctz(valid))) * w + x0 + c;
            visit(groundTruth.data[k], prediction.data[k]);
          }
      continue;
    }
    for (size_t x = x0; x < x0 + columns; ++x)  // too tall for the masks: straight down
      for (size_t k = x; k < h * w; k += w)
        if (groundTruth.data[k] >= 0.0f) visit(groundTruth.data[k], prediction.data[k]);
  }
  if (n == 0) {
    say("ERROR: Ground truth defect => Please write me an email!");
    throw 1;
  }
  ErrorVector result = {sumA, sumA2, sumR, sumR2, sumL, sumL2, 0.0f, sumRel, sumRel2};
  float* slot = result.data();
  const float m = static_cast<float>(n);
  slot[0] = slot[0] / m;
  slot[2] = slot[2] / m;
  slot[4] = slot[4] / m;
  slot[7] = slot[7] / m;
  slot[8] = slot[8] / m;
  slot[1] = std::sqrt(slot[1] / m);
  slot[3] = std::sqrt(slot[3] / m);
  const float q = slot[5] / m;
  slot[5] = std::sqrt(q);
  slot[6] = std::sqrt(q - (s * s) / (m * m));  // not clamped: rounding may make it NaN
  return result;
}

float statMean(const ErrorTable& table, int i) {
  float sum = 0.0f;
  for (const auto& row : table) sum += row[static_cast<size_t>(i)];
  return sum / static_cast<float>(table.size());
}

float statWeightedMean(const ErrorTable& table, int i, int w) {
  float values = 0.0f;
  float weights = 0.0f;
  for (const auto& row : table) {
    values += row[static_cast<size_t>(i)];
    weights += row[static_cast<size_t>(w)];
  }
  return weights < 1.0f ? values : values / weights;
}

float statMin(const ErrorTable& table, int i) {
  float result = std::numeric_limits<float>::quiet_NaN();
  for (const auto& row : table) {
    const float v = row[static_cast<size_t>(i)];
    if (!std::isnan(v) && (std::isnan(result) || v < result)) result = v;
  }
  return result;
}

float statMax(const ErrorTable& table, int i) {
  float result = std::numeric_limits<float>::quiet_NaN();
  for (const auto& row : table) {
    const float v = row[static_cast<size_t>(i)];
    if (!std::isnan(v) && (std::isnan(result) || v > result)) result = v;
  }
  return result;
}

void makeOutputDirectories(const std::string& prediction_dir) {
  for (const char* name :
       {"/errors_out/", "/errors_img/", "/depth_orig/", "/depth_ipol/", "/image_0/"})
    ::mkdir((prediction_dir + name).c_str(), 0777);  // an existing or unmakeable one is fine
}

bool writeProducts(int index, const std::string& prefix, const std::string& gt_dir,
                   const std::string& prediction_dir, const DepthImage& groundTruth,
                   const DepthImage& prediction, const DepthImage& interpolated,
                   const ErrorVector& errors) {
  if (index > 19) return true;

  const std::string textPath = prediction_dir + "/errors_out/" + prefix + ".txt";
  FILE* text = std::fopen(textPath.c_str(), "w");
  if (text == nullptr) {
    say(kStatsFailure);
    return false;
  }
  bool written = true;
  for (float value : errors)
    if (std::fprintf(text, "%f ", static_cast<double>(value)) < 0) written = false;
  if (std::fclose(text) != 0) written = false;
  if (!written) {
    ::unlink(textPath.c_str());  // a cut text would pass for a result
    say(kStatsFailure);
    return false;
  }

  png::image<png::rgb_pixel> errorPicture = interpolated.errorImage(groundTruth, true);
  writePng(errorPicture, prediction_dir + "/errors_img/" + prefix + ".png");

  // The colour scale comes from the ground truth, so both renderings of a pair compare.
  float scale = -1.0f;
  const size_t count = groundTruth.pixelCount();
  for (size_t k = 0; k < count; ++k)
    if (groundTruth.data[k] > scale) scale = groundTruth.data[k];
  prediction.writeColor(prediction_dir + "/depth_orig/" + prefix + ".png", scale);
  interpolated.writeColor(prediction_dir + "/depth_ipol/" + prefix + ".png", scale);

  copyFile(gt_dir + "/" + prefix + ".png", prediction_dir + "/image_0/" + prefix + ".png");
  return true;
}

bool writeSummary(const ErrorTable& table, const std::string& prediction_dir) {
  if (table.empty()) {
    say(kStatsFailure);
    return false;
  }
  const size_t metrics = table.front().size();
  std::string text;
  for (size_t j = 0; j < metrics; ++j) {
    const int i = static_cast<int>(j);
    appendLine(text, "mean %s: %f \n", kMetricNames[j], statMean(table, i));
    appendLine(text, "min  %s: %f \n", kMetricNames[j], statMin(table, i));
    appendLine(text, "max  %s: %f \n", kMetricNames[j], statMax(table, i));
  }
  if (!replaceFile(prediction_dir + "/stats_depth.txt", text)) {
    say(kStatsFailure);
    return false;
  }
  say("Done. Your evaluation results are:");
  for (size_t j = 0; j < metrics; ++j)
    std::cout << "mean " << kMetricNames[j] << ": "
              << static_cast<double>(statMean(table, static_cast<int>(j))) << std::endl;
  return true;
}

bool eval(std::string gt_dir, std::string prediction_dir) {
  gt_dir += "/";
  prediction_dir += "/";

  const NameList groundTruthNames(gt_dir);
  const NameList predictionNames(prediction_dir);
  const int listingErrno = errno;
  const int count = groundTruthNames.count();
  if (count != predictionNames.count()) {
    say("Number of groundtruth (" + std::to_string(count) + ") and prediction files (" +
        std::to_string(predictionNames.count()) + ") mismatch!");
    return false;
  }
  say("Found " + std::to_string(count) + " groundtruth and " + std::to_string(count) +
      " prediction files!");
  if (count < 0) {
    errno = listingErrno;
    std::perror("scandir");
  }

  ErrorTable table;
  makeOutputDirectories(prediction_dir);

  for (int i = 0; i < count; ++i) {
    const std::string name = groundTruthNames.name(i);
    const std::string groundTruthPath = gt_dir + name;
    const std::string predictionPath = prediction_dir + predictionNames.name(i);
    const std::string prefix = name.substr(0, name.rfind('.'));
    say("Processing: " + prefix);
    try {
      const DepthImage groundTruth(groundTruthPath);
      if (!imageFormat(predictionPath, png::color_type_gray, 16, groundTruth.width,
                       groundTruth.height)) {
        say("ERROR: Input must be png, 1 channel, 16 bit, " + std::to_string(groundTruth.width) +
            " x " + std::to_string(groundTruth.height) + "px");
        return false;
      }
      const DepthImage prediction(predictionPath);
      DepthImage interpolated(prediction);
      interpolated.fillHoles();
      table.push_back(depthError(groundTruth, interpolated));
      if (!writeProducts(i, prefix, gt_dir, prediction_dir, groundTruth, prediction, interpolated,
                         table.back()))
        return false;
    } catch (...) {
      say("ERROR: Couldn't read: " + prefix + ".png");
      return false;
    }
  }
  return writeSummary(table, prediction_dir);
}

Outcome run(int argc, char** argv) {
#ifdef __GLIBC__
  // Every pair frees its depth buffers and allocates the same sizes again: keep them in the
  // heap rather than map and fault in fresh pages from the system for each pair.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
  // Beyond a file-size limit a write then fails and is reported like a full disk, instead of
  // the signal killing the run halfway through a file.
  std::signal(SIGXFSZ, SIG_IGN);
  for (int k = 0; k < argc; ++k) std::cout << argv[k] << " ";
  std::cout << std::endl;
  if (argc != 3) {
    say("Usage: ./grendlock gt_dir prediction_dir");
    return Outcome::Usage;
  }
  say("Starting depth evaluation..");
  bool evaluated = false;
  try {
    evaluated = eval(argv[1], argv[2]);
  } catch (...) {  // memory exhaustion outside a pair: stop in order, as a failed run
  }
  if (!evaluated) {
    say("An error occured while processing your results.");
    say("Please make sure that the data in your result directory has the right format (compare to "
        "prediction/lumbrix_val)");
    return Outcome::Failed;
  }
  say("Your evaluation results are available at:");
  say(std::string(argv[2]) + "/stats_depth.txt");
  return Outcome::Evaluated;
}
