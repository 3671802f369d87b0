// File-system helpers of the run: directories held open, whole replacement of files.
#include "file_system.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
      // Held before it can have a name, so that no cleaner ever sees it free.
      if (unnamed_) holdTemporary(fd_);
      if (fd_ >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return;
    }
    fd_ = createTemporary(dir, name_);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    const int saved = errno;
    // Removed while still held (by fd_ or keeper_), so that the name is never a free temporary
    // of someone else's.
    if (!name_.empty()) ::unlinkat(dir_.fd(), name_.c_str(), 0);
    if (fd_ >= 0) options_.close(fd_);
    if (keeper_ >= 0) ::close(keeper_);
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
      // Closed first, as some file systems report a failed write only there; a duplicate holds
      // the lock (which goes with the last descriptor) until the name is gone.
      keeper_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      if (keeper_ < 0) return false;
      const int fd = fd_;
      fd_ = -1;
      if (options_.close(fd) != 0) return false;
    }
    if (::renameat(dir_.fd(), name_.c_str(), dir_.fd(), target.c_str()) != 0) return false;
    name_.clear();
    return true;
  }

 private:
  bool link(const std::string& self) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
      name_ = temporaryName(attempt);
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
  int keeper_ = -1;  // holds the lock once fd_ is closed
  bool unnamed_ = false;
  std::string name_;  // the temporary name while the file has one
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `dir` still is the file open at `fd`.
bool stillNamed(const Directory& dir, const std::string& name, int fd) {
  struct stat named, open;
  return ::fstatat(dir.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &open) == 0 && sameFile(named, open);
}

// An open file description lock on the whole file (F_OFD_SETLK, never waiting): unlike a
// process's lock it conflicts within one process too and is not dropped when another descriptor
// of the file is closed, and unlike flock it is the same lock on NFS as locally.
int lockWhole(int fd, short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

// A temporary's name is of the old form, ".grendlock-<pid>-<n>.tmp", which writers before the
// lock gave; of the held form, ".grendlock-<pid>-<n>.held.tmp"; or neither (0). `pid` is set
// for both.
int temporaryForm(const char* name, pid_t& pid) {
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
  const long long owner = number(static_cast<long long>(INT32_MAX) + 1);
  if (owner <= 0 || *at++ != '-') return 0;
  if (number(kTemporaryAttempts) < 0) return 0;
  pid = static_cast<pid_t>(owner);
  if (std::strcmp(at, ".tmp") == 0) return 1;
  if (std::strcmp(at, ".held.tmp") == 0) return 2;
  return 0;
}

// How long an old-form temporary stays unchanged before it counts as left behind: its writer
// wrote it in one go and renamed it at once.
constexpr time_t kOldTemporaryAge = 3600;

// Whether the temporary `name` (a regular file of this user, as `st` found it) was left behind.
// A held one is when nobody holds its lock: its writer took it before the file had a name, or
// before it wrote a byte, and it goes only when the process does, whatever host or PID
// namespace that is on. The lock is taken as a reader (a probe that a writer's lock refuses)
// and the name checked to be the file locked; it is removed while the lock is held.
bool removeIfLeft(const Directory& dir, const char* name, const struct stat& st) {
  int fd = ::openat(dir.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  short type = F_RDLCK;
  if (fd < 0 && errno == EACCES) {  // a file its writer made write-only, as the old one was
    fd = ::openat(dir.fd(), name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    type = F_WRLCK;
  }
  if (fd < 0) return false;
  const FileDescriptor probe(fd);
  struct stat open;
  if (::fstat(fd, &open) != 0 || !sameFile(open, st) || !S_ISREG(open.st_mode)) return false;
  // Refused while a writer holds it; a file system without locks keeps everything.
  if (lockWhole(fd, type) != 0) return false;
  if (!stillNamed(dir, name, fd)) return false;
  return ::unlinkat(dir.fd(), name, 0) == 0;
}

}  // namespace

std::string temporaryName(int attempt) {
  return ".grendlock-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".held.tmp";
}

bool holdTemporary(int fd) {
  return lockWhole(fd, F_WRLCK) == 0 || (errno != EAGAIN && errno != EACCES);
}

int createTemporary(const Directory& dir, std::string& name) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    name = temporaryName(attempt);
    const int fd = ::openat(dir.fd(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
    if (fd < 0) continue;
    // A cleaner may have found it between its creation and the lock, and removes it: the
    // next name then. Once held and still named, it is this writer's until it lets go.
    if (holdTemporary(fd) && stillNamed(dir, name, fd)) return fd;
    ::close(fd);
  }
  name.clear();
  return -1;
}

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
  const uid_t user = ::geteuid();
  const time_t now = ::time(nullptr);
  int removed = 0;
  while (const struct dirent* entry = ::readdir(listing.get())) {
    pid_t owner = 0;
    const int form = temporaryForm(entry->d_name, owner);
    if (form == 0) continue;
    struct stat st;
    if (::fstatat(dir.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != user) continue;
    if (form == 2) {
      if (removeIfLeft(dir, entry->d_name, st)) ++removed;
      continue;
    }
    // An old-form one has no lock to tell: gone only when its pid runs nothing here and it has
    // lain unchanged for an hour, as a writer in another PID namespace may have the pid alive.
    if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    if (now - st.st_mtime < kOldTemporaryAge) continue;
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
