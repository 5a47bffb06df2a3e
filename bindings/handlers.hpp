// Handlers of the Python functions, one per table entry, grouped by area.
// Each takes the converted arguments in signature order and returns a new
// reference, or throws (PythonError, LibraryError).
#pragma once

#include "bindings/args.hpp"

namespace tavren::py::handlers {

// Audio input
PyObject* load(const Args& a);
PyObject* to_mono(const Args& a);
PyObject* resample(const Args& a);
PyObject* get_duration(const Args& a);
PyObject* get_samplerate(const Args& a);

}  // namespace tavren::py::handlers
