// File-system helpers of the run: directories held open, whole replacement of files.
#include "file_system.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace grendlock {

namespace {

// Holds heldSignals() back for its lifetime; one that arrives meanwhile takes its usual action
// as soon as the old mask is back.
class HeldSignals {
 public:
  HeldSignals() {
    const sigset_t held = heldSignals();
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  ~HeldSignals() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// A file of the new content in `dir`, not yet in place: unnamed (O_TMPFILE) where the file
// system allows, so that a kill that nothing can hold back (SIGKILL) leaves no debris while it
// is written; otherwise under a temporary name, removed again unless it was put in place.
class NewFile {
 public:
  NewFile(const Directory& dir, const NewFileOptions& options) : dir_(dir), options_(options) {
    // An unnamed file can only be named through /proc.
    if (options.unnamed && ::access("/proc/self/fd", X_OK) == 0) {
      fd_ = ::openat(dir.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      unnamed_ = fd_ >= 0;
      if (fd_ >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return;
    }
    for (int attempt = 0; attempt < kTemporaryAttempts && fd_ < 0; ++attempt) {
      setTemporaryName(attempt);
      fd_ = ::openat(dir.fd(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) name_.clear();
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    const int saved = errno;
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlinkat(dir_.fd(), name_.c_str(), 0);
    errno = saved;
  }

  int fd() const { return fd_; }

  // Puts the file in place as `target`, replacing whatever is there.
  bool putInPlace(const std::string& target) {
    if (unnamed_) {
      // Nothing there: named at once. Otherwise it needs a temporary name to be renamed from,
      // the one moment a SIGKILL can leave it behind (whole).
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      if (::linkat(AT_FDCWD, self.c_str(), dir_.fd(), target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
      if (errno != EEXIST || !link(self)) return false;
    } else {
      // Closed first, as some file systems report a failed write only there.
      const int fd = fd_;
      fd_ = -1;
      if (options_.close(fd) != 0) return false;
    }
    if (::renameat(dir_.fd(), name_.c_str(), dir_.fd(), target.c_str()) != 0) return false;
    name_.clear();
    return true;
  }

 private:
  void setTemporaryName(int attempt) {
    name_ = ".grendlock-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
  }

  bool link(const std::string& self) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
      setTemporaryName(attempt);
      if (::linkat(AT_FDCWD, self.c_str(), dir_.fd(), name_.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
      if (errno != EEXIST) break;
    }
    name_.clear();
    return false;
  }

  const Directory& dir_;
  const NewFileOptions& options_;
  int fd_ = -1;
  bool unnamed_ = false;
  std::string name_;  // the temporary name while the file has one
};

}  // namespace

// O_PATH: names are only resolved from here, which needs search permission alone, as the
// plain paths did.
Directory::Directory(const std::string& path)
    : fd_(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), error_(open() ? 0 : errno) {}

Directory Directory::duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return Directory(copy, copy >= 0 ? 0 : errno);
}

Directory Directory::subdirectory(const std::string& name) const {
  if (!open()) return Directory(-1, error_);
  const int fd = ::openat(fd_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return Directory(fd, fd >= 0 ? 0 : errno);
}

bool Directory::makeSubdirectory(const std::string& name) const {
  if (!open()) {
    errno = error_;
    return false;
  }
  return ::mkdirat(fd_.get(), name.c_str(), 0777) == 0;
}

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

bool replaceFile(const Directory& dir, const std::string& name, const std::string& bytes,
                 bool durable, const NewFileOptions& options) {
  if (!dir.open()) {
    errno = dir.error();
    return false;
  }
  // What is in place now: a file keeps its mode and owner, as writing into it would; one that
  // can't be written into is not replaced either.
  struct stat old;
  const bool replacing = ::fstatat(dir.fd(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (replacing && S_ISDIR(old.st_mode)) {
    errno = EISDIR;
    return false;
  }
  const bool keepMode = replacing && S_ISREG(old.st_mode);
  if (keepMode && ::faccessat(dir.fd(), name.c_str(), W_OK, AT_EACCESS) != 0) return false;

  const HeldSignals held;
  NewFile file(dir, options);
  if (file.fd() < 0) return false;
  if (!writeAll(file.fd(), bytes.data(), bytes.size())) return false;
  if (keepMode) {
    if (::geteuid() == 0 && ::fchown(file.fd(), old.st_uid, old.st_gid) != 0) return false;
    if (::fchmod(file.fd(), old.st_mode & 0777) != 0) return false;
  }
  // Durable before it replaces the old file; a file system that cannot sync has nothing to report.
  if (durable && ::fsync(file.fd()) != 0 && errno != EINVAL && errno != ENOTSUP) return false;
  return file.putInPlace(name);
}

sigset_t heldSignals() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                     SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR})
    sigaddset(&held, signal);
  // glibc keeps the first few for its threads and refuses them here; the others end a process.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&held, signal);
  return held;
}

pid_t temporaryOwner(const char* name) {
  static const char kPrefix[] = ".grendlock-";
  if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* at = name + sizeof kPrefix - 1;
  // A decimal without leading zeros, as std::to_string writes it, below `limit`.
  const auto number = [&at](long long limit) {
    long long value = 0;
    const char* start = at;
    while (*at >= '0' && *at <= '9' && at - start < 12) value = value * 10 + (*at++ - '0');
    const bool sound = at > start && at - start < 12 && (*start != '0' || at - start == 1);
    return sound && value < limit ? value : -1;
  };
  const long long pid = number(static_cast<long long>(INT32_MAX) + 1);
  if (pid <= 0 || *at++ != '-') return 0;
  if (number(kTemporaryAttempts) < 0 || std::strcmp(at, ".tmp") != 0) return 0;
  return static_cast<pid_t>(pid);
}

int removeStaleTemporaries(const Directory& dir) {
  if (!dir.open()) {
    errno = dir.error();
    return -1;
  }
  // Listed through the directory held, so the names are that directory's whatever is renamed.
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
  if (!listing) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  const pid_t self = ::getpid();
  const uid_t user = ::geteuid();
  int removed = 0;
  while (const struct dirent* entry = ::readdir(listing.get())) {
    const pid_t owner = temporaryOwner(entry->d_name);
    if (owner == 0 || owner == self) continue;
    // A process that runs, or one this user may not signal, may still be writing it.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::fstatat(dir.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != user) continue;
    if (::unlinkat(dir.fd(), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as those below it are open. It stays open for
    // the whole process on purpose.
    int placeholder = ::open("/dev/null", O_RDONLY);
    if (placeholder < 0) placeholder = ::open("/", O_RDONLY | O_DIRECTORY);
    if (placeholder >= 0 && placeholder != fd) ::close(placeholder);
  }
}

}  // namespace grendlock
