// Shared test fixtures: scratch directories, tiny PNG files, depth images and running the built
// binary, so that every test file builds its cases the same way.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <png++/png.hpp>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "depth_image.h"
#include "file_system.h"
#include "metrics.h"
#include "png_chunk.h"
#include "png_input.h"
#include "png_output.h"
#include "rendering.h"
#include "temp_dir.h"

// Set in a build with AddressSanitizer or ThreadSanitizer, whose allocators reserve address space
// of their own: a test that limits the address space can't measure the code under it there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GRENDLOCK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GRENDLOCK_SANITIZED 1
#endif
#endif

namespace fixtures {

using grendlock::DepthImage;
using grendlock::InputError;
using grendlock::Picture;
using grendlock::PngColour;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Equal bit for bit: tells -0.0 from 0.0 and one NaN from another.
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}
inline bool sameBits(const grendlock::ErrorVector& a, const grendlock::ErrorVector& b) {
  return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}
inline bool sameBits(const grendlock::ErrorVector& a, const std::vector<float>& b) {
  return sameBits(std::vector<float>(a.begin(), a.end()), b);
}

inline DepthImage imageOf(int32_t w, int32_t h, const std::vector<float>& values) {
  DepthImage image(w, h, 0.0f);
  std::copy(values.begin(), values.end(), image.data());
  return image;
}

// The nine metrics of a pair by the run's rule, or none when computeMetrics fails.
inline grendlock::ErrorVector metricsOf(const DepthImage& groundTruth,
                                        const DepthImage& prediction) {
  grendlock::ErrorVector errors;
  grendlock::computeMetrics(groundTruth, prediction, errors);
  return errors;
}

inline std::vector<float> depths(grendlock::DepthView image) {
  return std::vector<float>(image.data(), image.data() + image.pixelCount());
}

// The file at `path` loaded as a run loads it; throws grendlock::InputError as the loader does.
inline DepthImage loadDepth(const std::string& path) {
  return grendlock::loadDepth(grendlock::InputFile(path));
}

// The probe of the file at `path`; throws grendlock::InputError when it can't be read as a PNG.
inline bool probe(const std::string& path, PngColour colour, int bitDepth, int32_t width,
                  int32_t height) {
  return grendlock::imageFormat(grendlock::InputFile(path), colour, bitDepth, width, height);
}

// grendlock::replaceFile in the directory part of `path` (links there are followed), for the file
// after its last "/".
inline bool replaceFile(const std::string& path, const std::string& bytes, bool durable) {
  const size_t slash = path.rfind('/');
  const grendlock::Directory dir(slash == std::string::npos ? "." : path.substr(0, slash + 1));
  return grendlock::replaceFile(dir, path.substr(slash == std::string::npos ? 0 : slash + 1), bytes,
                                durable);
}

// `picture` encoded into the file at `path`, replaced as a whole as the products are; throws
// std::system_error (the path and the system's reason) when it can't be written in full.
inline void writePicture(const Picture& picture, const std::string& path) {
  if (!replaceFile(path, grendlock::encodePng(picture), false)) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), path);
  }
}

// Depth maps as files give them: multiples of 1/256 and -1.0 for holes, in blobs and rows.
inline std::vector<float> randomDepths(std::mt19937& rng, int w, int h, double holeShare) {
  std::vector<float> d(static_cast<size_t>(w) * static_cast<size_t>(h));
  std::uniform_int_distribution<int> sample(1, 65535);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (auto& x : d)
    x = unit(rng) < holeShare ? -1.0f : static_cast<float>(sample(rng)) * 0.00390625f;
  if (h > 2 && unit(rng) < 0.5) {  // an empty row now and then
    const int v = static_cast<int>(unit(rng) * h);
    for (int u = 0; u < w; ++u) d[static_cast<size_t>(v) * w + u] = -1.0f;
  }
  return d;
}

inline void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error("mkdir " + path);
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("write " + path);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The entries of a directory but "." and "..", sorted; none when it can't be read.
inline std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The tiny bad inputs that tests/make_bad_inputs.py writes into the build tree, each named for
// its defect: a file's path, and every name there in byte order.
inline std::string badInput(const std::string& name) {
  return std::string(GRENDLOCK_BAD_INPUTS) + "/" + name;
}
inline std::vector<std::string> badInputNames() { return listDir(GRENDLOCK_BAD_INPUTS); }

// Everything below a directory, by path relative to it: its directories, and its other entries
// with their bytes.
struct Tree {
  std::set<std::string> directories;
  std::map<std::string, std::string> files;
};

inline void readTree(const std::string& root, const std::string& rel, Tree& tree) {
  for (const auto& name : listDir(rel.empty() ? root : root + "/" + rel)) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat((root + "/" + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      tree.directories.insert(child);
      readTree(root, child, tree);
    } else {
      tree.files[child] = readFile(root + "/" + child);
    }
  }
}

inline Tree readTree(const std::string& root) {
  Tree tree;
  readTree(root, "", tree);
  return tree;
}

// A 16-bit gray PNG with the given samples, row-major.
inline void writeGray16(const std::string& path, size_t w, size_t h,
                        const std::vector<uint16_t>& samples, bool interlaced = false) {
  png::image<png::gray_pixel_16> image(w, h);
  for (size_t v = 0; v < h; ++v)
    for (size_t u = 0; u < w; ++u) image[v][u] = samples.at(v * w + u);
  if (interlaced) image.set_interlace_type(png::interlace_adam7);
  image.write(path);
}

// A 16-bit gray PNG whose every sample is `sample`.
inline void writeFlat16(const std::string& path, size_t w, size_t h, uint16_t sample) {
  writeGray16(path, w, h, std::vector<uint16_t>(w * h, sample));
}

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long peakKiB = 0;  // the child's peak resident memory
};

// Runs the built tool with `args` (argv[0] included), capturing both streams through pipes, or
// both through the one pipe of standard output when `oneStream` is set (as `2>&1` would).
// `inChild` runs in the child before exec, e.g. to set a resource limit.
// `onOutput` sees the standard output so far each time more arrives, while the tool runs.
inline Result runTool(const std::vector<std::string>& args, const std::string& cwd = "",
                      const std::function<void()>& inChild = {},
                      const std::function<void(const std::string&)>& onOutput = {},
                      bool oneStream = false) {
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(oneStream ? outPipe[1] : errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (inChild) inChild();
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(GRENDLOCK_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Result result;
  // Drain both pipes alternately so that neither fills up and blocks the child.
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    fd_set set;
    FD_ZERO(&set);
    int top = -1;
    for (int k = 0; k < 2; ++k)
      if (fds[k] >= 0) {
        FD_SET(fds[k], &set);
        top = std::max(top, fds[k]);
      }
    if (::select(top + 1, &set, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k] < 0 || !FD_ISSET(fds[k], &set)) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[k], buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<size_t>(n));
        if (k == 0 && onOutput) onOutput(result.out);
      } else {
        ::close(fds[k]);
        fds[k] = -1;
        --open;
      }
    }
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  result.peakKiB = usage.ru_maxrss;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Child hook: files may grow to `bytes` at most. The signal a write beyond sends keeps its
// default action, which kills: turning it into a failing write is the program's own job.
inline std::function<void()> fileSizeLimit(rlim_t bytes) {
  return [bytes] {
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit limit = {bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
}

// Child hook: file descriptors from `count` on cannot be opened.
inline std::function<void()> descriptorLimit(rlim_t count) {
  return [count] {
    struct rlimit limit = {count, count};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
}

// This process's resident memory now.
inline long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct ChildRun {
  int status = -1;   // what `work` returned; 100 when it threw InputError, 101 for another throw
  long peakKiB = 0;  // the child's peak resident memory, what it shares with this process included
};

// Runs `work` in a child process, so that its cost in memory can be measured alone.
inline ChildRun inChild(const std::function<int()>& work) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int code = 101;
    try {
      code = work();
    } catch (const InputError&) {
      code = 100;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.peakKiB = usage.ru_maxrss;
  return run;
}

// The pixels of an 8-bit RGB PNG that is not interlaced, row-major; throws for any other file.
inline std::vector<uint8_t> rgbPixelsOf(const std::string& path, size_t& width, size_t& height) {
  {
    std::ifstream in(path, std::ios::binary);
    png::reader<std::istream> reader(in);
    reader.read_info();
    if (reader.get_color_type() != png::color_type_rgb || reader.get_bit_depth() != 8 ||
        reader.get_interlace_type() != png::interlace_none)
      throw std::runtime_error(path + ": not a plain 8-bit RGB PNG");
  }
  const png::image<png::rgb_pixel> picture(path);
  width = picture.get_width();
  height = picture.get_height();
  std::vector<uint8_t> bytes;
  bytes.reserve(width * height * 3);
  for (size_t v = 0; v < height; ++v)
    for (size_t u = 0; u < width; ++u) {
      const png::rgb_pixel p = picture.get_pixel(u, v);
      bytes.insert(bytes.end(), {p.red, p.green, p.blue});
    }
  return bytes;
}

}  // namespace fixtures
