// The module's concerns, each binding its functions and names into the module.
#pragma once

#include <pybind11/pybind11.h>

namespace binding {

void bindArrays(pybind11::module_& m);      // arrays in memory: load, metrics, batches, statistics
void bindEvaluation(pybind11::module_& m);  // pairing and scoring of files
void bindCheck(pybind11::module_& m);       // the pre-flight check
void bindPictures(pybind11::module_& m);    // pictures of depth maps and the report's
void bindFiles(pybind11::module_& m);       // listings and the writers' temporaries

}  // namespace binding
