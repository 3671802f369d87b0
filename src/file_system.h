// File-system helpers of the run: descriptors, directory listings, whole writes, replacing and
// copying files. Nothing here prints; every outcome is a result.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <string>

// A POSIX file descriptor closed on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// scandir filter: 1 for a name whose text from its last "." on is exactly ".png", else 0.
int png_select(const struct dirent* entry);

// The PNG names of a directory in byte order (scandir with png_select and alphasort), released
// entry by entry and then as an array. A count of -1 means the directory couldn't be listed,
// with the reason in error().
class NameList {
 public:
  explicit NameList(const std::string& dir);
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  ~NameList();
  int count() const { return count_; }
  const char* name(int i) const { return entries_[i]->d_name; }
  int error() const { return error_; }  // errno of a failed listing, else 0

 private:
  struct dirent** entries_ = nullptr;
  int count_ = -1;
  int error_ = 0;
};

// Writes all `size` bytes, retrying short and interrupted writes; false on the first error.
bool writeAll(int fd, const char* bytes, size_t size);

// Writes `text` to a fresh file beside `path` and renames it over `path`, so that readers see
// the old file or the whole new one and a failure leaves the old one untouched.
bool replaceFile(const std::string& path, const std::string& text);

// Byte copy that creates or replaces `to`; a copy onto its own source leaves it untouched.
// False when it could not be made; the run does not report that.
bool copyFile(const std::string& from, const std::string& to);
