// Embedding distance and similarity.
#include "similarity/similarity.hpp"

#include <optional>
#include <string>

#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"

namespace tavren::py::handlers {
namespace {

// The profile named by the caller; an unknown name raises ValueError before
// anything is computed. The message escapes every control character, so it
// is valid UTF-8 text whenever the name was.
SimilarityProfile profile_arg(const std::string& name) {
  const std::optional<SimilarityProfile> profile = parse_profile(name);
  if (profile) return *profile;
  const std::string text = unknown_profile_message(name);
  Ref message(
      check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
  PyErr_SetObject(PyExc_ValueError, message.get());
  throw PythonError{};
}

}  // namespace

// (a, b, profile)
PyObject* similarity(const Args& a) {
  const SimilarityProfile profile = profile_arg(a.str(2));
  return to_py(unlocked([&] { return tavren::similarity(a.floats(0), a.floats(1), profile); }));
}

// (a, b, profile)
PyObject* embedding_distance(const Args& a) {
  const SimilarityProfile profile = profile_arg(a.str(2));
  return to_py(
      unlocked([&] { return tavren::embedding_distance(a.floats(0), a.floats(1), profile); }));
}

}  // namespace tavren::py::handlers
