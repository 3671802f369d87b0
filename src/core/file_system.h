// File-system helpers of the run: descriptors, directories held open and files replaced as a
// whole. Nothing here prints; every outcome is a result.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace grendlock {

// A POSIX file descriptor closed on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A directory held by a descriptor, so that the names below it are resolved from the very
// directory that was opened, whatever is renamed or linked in above it meanwhile. A directory
// that couldn't be opened is kept as not open(), with the reason in error(); every operation on
// it then fails with that reason.
class Directory {
 public:
  // The directory at `path`, a link there followed: the user named it.
  explicit Directory(const std::string& path);
  Directory(Directory&&) noexcept = default;

  // The directory that `fd` (kept by the caller) is open on, held by a duplicate of it.
  static Directory duplicate(int fd);

  // The subdirectory `name`; a link or anything but a directory there is refused (ENOTDIR).
  Directory subdirectory(const std::string& name) const;

  // Creates the subdirectory `name` with mode 0777 less the umask; false when that failed (it
  // exists, no permission, this directory not open).
  bool makeSubdirectory(const std::string& name) const;

  bool open() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  int error() const { return error_; }

 private:
  Directory(int fd, int error) : fd_(fd), error_(error) {}
  FileDescriptor fd_;
  int error_;
};

// Writes all `size` bytes, retrying short and interrupted writes; false on the first error.
bool writeAll(int fd, const char* bytes, size_t size);

// How replaceFile makes its new file. The defaults are the program's; the others let the tests
// take the way of a file system without O_TMPFILE and meet a close that fails.
struct NewFileOptions {
  bool unnamed = true;          // O_TMPFILE where the file system has it
  int (*close)(int) = ::close;  // closes the new file before it is renamed or once it is gone
};

// Replaces `name` in `dir` by a file holding exactly `bytes`: they are written to a new file
// created exclusively in `dir` (synced to disk first when `durable`) and renamed over `name`.
// So a link at `name` is replaced and never followed, and a reader sees the old file or the
// whole new one. A file in place keeps its permission bits (and, for root, its owner); one the
// user may not write, and a directory in place, are refused as opening it would be.
// The new file is unnamed (O_TMPFILE) where the file system allows, else it is named
// ".grendlock-<pid>-<n>.held.tmp" (see createTemporary); either is locked while it lives, so
// that no cleaner takes it for debris. Every signal that would end the process and can be held (see
// heldSignals) is held while a temporary file exists, so that it takes its usual action only
// once the file is gone. False, with errno set and `name` untouched, on any failure.
bool replaceFile(const Directory& dir, const std::string& name, const std::string& bytes,
                 bool durable, const NewFileOptions& options = NewFileOptions());

// The signals whose default action ends the process and that may be held back: all of them but
// SIGKILL and SIGSTOP, which can't be, and the faults the kernel raises for the instruction at
// hand (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS), which it delivers through any mask.
sigset_t heldSignals();

// The temporary names replaceFile gives: ".grendlock-<pid>-<n>.held.tmp", n below this.
constexpr int kTemporaryAttempts = 100;

// The temporary name of this process for `attempt`.
std::string temporaryName(int attempt);

// Takes the lock a temporary is held by for as long as it lives (an open file description lock,
// released with the last descriptor of the file, by exit or kill as well). False only when
// someone else holds a lock on it; a file system without locks has nothing to refuse.
bool holdTemporary(int fd);

// Creates a new temporary in `dir`, exclusively and never through a link, held (holdTemporary)
// and checked to be still named so: its descriptor (opened write-only) with its name in
// `name`, or -1 with errno set and `name` empty.
int createTemporary(const Directory& dir, std::string& name);

// Removes from `dir` the temporary files that writers left behind (a SIGKILL between naming a
// file and renaming it leaves one), regular files of this user only, never through a link: a
// held one (".grendlock-<pid>-<n>.held.tmp") when no one holds its lock, whatever host or PID
// namespace its writer ran in; one of the old form (".grendlock-<pid>-<n>.tmp", from writers
// before the lock) when its pid runs no process here and it has not changed for an hour. The
// number removed, or -1 with errno set when `dir` can't be listed.
int removeStaleTemporaries(const Directory& dir);

// Puts /dev/null, opened for reading only, on each of the descriptors 0, 1 and 2 that is
// closed: a file opened later can't take their place and receive console text, and a write to
// a closed standard output still fails (EBADF), as it should. Call first thing in main.
void reserveStandardDescriptors();

}  // namespace grendlock
