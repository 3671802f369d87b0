// The native half of the grendlock Python package: numpy arrays in and out of the C++ core, with
// the interpreter lock released while the core works. The checks a user reads about (shapes,
// dtypes, the guards' counts) are made in Python; this side describes the arrays to the core.
// Each concern binds its own functions (bindings.h); the conversions are in convert.h.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "bindings.h"

namespace py = pybind11;

namespace {

// A PNG that can't be read, a ground truth without depth: raised as grendlock.Error.
struct DepthError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The C++ core of grendlock; use the grendlock package, not this module.";
  py::register_exception<DepthError>(m, "Error", PyExc_ValueError);
#ifdef GRENDLOCK_VERSION
  m.attr("version") = GRENDLOCK_VERSION;
#endif
  binding::bindArrays(m);
  binding::bindEvaluation(m);
  binding::bindCheck(m);
  binding::bindPictures(m);
  binding::bindFiles(m);
}
