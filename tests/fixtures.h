// Shared test fixtures: scratch directories, tiny PNG files and running the built binary.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <png++/png.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixtures {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/grendlock.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) {
          ::chmod(p, 0700);
          return ::remove(p);
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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

// A 16-bit gray PNG with the given samples, row-major.
inline void writeGray16(const std::string& path, size_t w, size_t h,
                        const std::vector<uint16_t>& samples) {
  png::image<png::gray_pixel_16> image(w, h);
  for (size_t v = 0; v < h; ++v)
    for (size_t u = 0; u < w; ++u) image[v][u] = samples.at(v * w + u);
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

// Runs the built tool with `args` (argv[0] included), capturing both streams through pipes.
// `inChild` runs in the child before exec, e.g. to set a resource limit.
// `onOutput` sees the standard output so far each time more arrives, while the tool runs.
inline Result runTool(const std::vector<std::string>& args, const std::string& cwd = "",
                      const std::function<void()>& inChild = {},
                      const std::function<void(const std::string&)>& onOutput = {}) {
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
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

// Child hook: files may grow to `bytes` at most, and a write beyond fails instead of killing.
inline std::function<void()> fileSizeLimit(rlim_t bytes) {
  return [bytes] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
}

}  // namespace fixtures
