// The binding of files: a directory's PNG names and the writers' temporaries, as the core keeps
// them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "file_system.h"
#include "pairing.h"

using namespace grendlock;

namespace binding {

namespace {

// The PNG names of `dir` as the pairing reads them (its filter, byte order) as bytes, with 0;
// or an empty list and the errno of a listing that failed.
py::tuple pngNames(const std::string& dir) {
  refuseNul(dir, "directory");
  NameListing listing;
  {
    py::gil_scoped_release release;
    listPngNames(dir, listing);
  }
  return py::make_tuple(bytesList(listing.names), listing.error);
}

// The core's rule for the debris of killed writers, in the directory `dirFd` is open on: the
// package's writer names its temporaries as the core does, so that either clears the other's.
int removeStaleTemporariesNative(int dirFd) {
  int removed;
  int error;
  {
    py::gil_scoped_release released;
    removed = removeStaleTemporaries(Directory::duplicate(dirFd));
    error = errno;
  }
  if (removed < 0) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  return removed;
}

// A new temporary in the directory `dirFd` is open on, held as the core holds its own while
// it lives: its descriptor (write-only; the lock goes with its last duplicate) and its name.
py::tuple createTemporaryNative(int dirFd) {
  std::string name;
  int fd;
  int error;
  {
    py::gil_scoped_release released;
    fd = createTemporary(Directory::duplicate(dirFd), name);
    error = errno;
  }
  if (fd < 0) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  return py::make_tuple(fd, name);
}

std::vector<int> heldSignalNumbers() {
  const sigset_t held = heldSignals();
  std::vector<int> numbers;
  for (int signal = 1; signal < NSIG; ++signal)
    if (sigismember(&held, signal) == 1) numbers.push_back(signal);
  return numbers;
}

}  // namespace

void bindFiles(py::module_& m) {
  m.def("png_names", &pngNames, py::arg("dir"));
  m.def("remove_stale_temporaries", &removeStaleTemporariesNative, py::arg("dir_fd"));
  m.def("create_temporary", &createTemporaryNative, py::arg("dir_fd"));
  m.attr("held_signals") = heldSignalNumbers();
  m.attr("temporary_attempts") = kTemporaryAttempts;
}

}  // namespace binding
