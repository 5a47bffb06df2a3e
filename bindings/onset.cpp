// Autocorrelation, onset envelopes and onset picking.
#include <optional>
#include <string>

#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/autocorrelate.hpp"
#include "onset/onset.hpp"

namespace tavren::py::handlers {
namespace {

std::optional<FloatView> optional_array(const Args& a, std::size_t i) {
  return a.has(i) ? std::optional<FloatView>(a.f32_1d(i)) : std::nullopt;
}

// Raises ValueError quoting the method as the caller wrote it. The text is
// built as a Python str so that a name holding a NUL is quoted whole.
[[noreturn]] void raise_invalid_method(const std::string& method) {
  const std::string text = "Invalid onset method '" + method +
                           "'. Valid: 'spectral_flux', 'energy', 'phase', 'complex'";
  Ref message(check(PyUnicode_FromStringAndSize(text.data(),
                                                static_cast<Py_ssize_t>(text.size()))));
  PyErr_SetObject(PyExc_ValueError, message.get());
  throw PythonError{};
}

}  // namespace

PyObject* autocorrelate(const Args& a) {
  const std::optional<std::size_t> max_size =
      a.has(1) ? std::optional<std::size_t>(a.count(1)) : std::nullopt;
  return array1d(take(unlocked([&] { return tavren::autocorrelate(a.f32_1d(0), max_size); })));
}

PyObject* onset_strength(const Args& a) {
  return array1d(
      take(unlocked([&] { return tavren::onset_strength(a.f32_1d(0), a.rate(1), a.count(2)); })));
}

PyObject* onset_strength_method(const Args& a) {
  // The name is checked before any work is done.
  const std::optional<OnsetMethod> method = parse_onset_method(a.str(3));
  if (!method) raise_invalid_method(a.str(3));
  return array1d(take(unlocked(
      [&] { return tavren::onset_strength_method(a.f32_1d(0), a.rate(1), a.count(2), *method); })));
}

PyObject* onset_detect(const Args& a) {
  // Parameters: y, onset_envelope, sr, hop_length, backtrack, delta, wait.
  return list(take(unlocked([&] {
    return tavren::onset_detect(optional_array(a, 0), optional_array(a, 1), a.rate(2), a.count(3),
                                a.flag(4), a.count(6), a.f32(5));
  })));
}

}  // namespace tavren::py::handlers
