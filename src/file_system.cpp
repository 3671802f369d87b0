// File-system helpers of the run: listings, whole writes, replacing and copying files.
#include "file_system.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Lists PNG names and writes file contents, reporting failure through return values or a stored
// errno. NameList's constructor has scandir call the filter for each entry, and its destructor
// frees the result. Both writers send their bytes through writeAll: replaceFile into a temporary
// file that it then renames, copyFile straight into the destination.
int png_select(const struct dirent* entry) {
  const char* name = entry->d_name;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
  // The last dot decides: "a.b.png" and a bare ".png" pass, while "a.png.bak" and "A.PNG" do not.
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return 0;
  return std::strcmp(dot, ".png") == 0 ? 1 : 0;
}

NameList::NameList(const std::string& dir) {
  count_ = scandir(dir.c_str(), &entries_, png_select, alphasort);
  if (count_ < 0) error_ = errno;
}

NameList::~NameList() {
  if (count_ < 0 || entries_ == nullptr) return;
  for (int i = 0; i < count_; ++i) std::free(entries_[i]);
  std::free(entries_);
}

bool writeAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write moves on by what was taken: 10 bytes with 4 written leave 6 for the next pass.
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool replaceFile(const std::string& path, const std::string& text) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
    // O_EXCL refuses a name already in use, so an existing temporary file is never overwritten;
    // EEXIST moves on to the next attempt number.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = writeAll(fd, text.data(), text.size());
  // Durable before it replaces the old file; a file system that cannot sync has nothing to report.
  ok = (::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP) && ok;
  // close stands left of && so that it runs even after a failed write, and its own error also
  // prevents the rename.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool copyFile(const std::string& from, const std::string& to) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  // Opened without O_TRUNC, because the two files can be compared only once both are open.
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (out.get() < 0) return false;
  // Copying a file onto itself (an output directory given as ground truth, a link) must not
  // truncate it first.
  struct stat source, target;
  if (::fstat(in.get(), &source) != 0 || ::fstat(out.get(), &target) != 0) return false;
  if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) return true;
  if (::ftruncate(out.get(), 0) != 0) return false;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    // The n < 0 test comes first, so a negative count never reaches the cast to size_t.
    if (n < 0 || !writeAll(out.get(), buffer, static_cast<size_t>(n))) return false;
  }
}
