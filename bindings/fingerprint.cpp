// Comparison of two acoustic fingerprints given as text or analysis dicts.
#include "fingerprint/fingerprint.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "fingerprint/base64.hpp"

namespace tavren::py::handlers {
namespace {

constexpr const char* kNoFingerprint =
    "fingerprint_match expects base64 fingerprint strings or analysis dicts containing a "
    "'fingerprint' field (request it with features=['fingerprint'])";

[[noreturn]] void value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  throw PythonError{};
}

// A lookup failure of an ordinary kind means "no fingerprint here";
// exhausted memory and non-Exception errors (KeyboardInterrupt) propagate.
void discard_lookup_error() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
    throw PythonError{};
  PyErr_Clear();
}

// The fingerprint text of one argument: the str itself, or the str under
// the key "fingerprint" of any object that supports item lookup.
Ref fingerprint_text(PyObject* arg) {
  if (PyUnicode_Check(arg)) return Ref::borrow(arg);
  Ref key(check(PyUnicode_FromString("fingerprint")));
  Ref item(PyObject_GetItem(arg, key.get()));
  if (!item) discard_lookup_error();
  if (!item || !PyUnicode_Check(item.get())) value_error(kNoFingerprint);
  return item;
}

// The UTF-8 bytes of a text; nothing for a text without a UTF-8 form (lone
// surrogates), which no valid fingerprint is. The bytes belong to `text`.
std::optional<std::string_view> utf8(PyObject* text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (!s) {
    discard_lookup_error();
    return std::nullopt;
  }
  return std::string_view(s, static_cast<std::size_t>(n));
}

}  // namespace

// (a, b)
PyObject* fingerprint_match(const Args& a) {
  const Ref text_a = fingerprint_text(a.object(0));
  const Ref text_b = fingerprint_text(a.object(1));
  const std::optional<std::string_view> utf8_a = utf8(text_a.get());
  const std::optional<std::string_view> utf8_b = utf8(text_b.get());

  // Decoding and matching read only the texts' bytes, which the references
  // above keep alive.
  struct Outcome {
    bool bad_a = false, bad_b = false;
    float score = 0.0f;
  };
  const Outcome out = unlocked([&] {
    Outcome o;
    const auto words_a = utf8_a ? decode_base64(*utf8_a) : std::nullopt;
    if (!words_a) {
      o.bad_a = true;
      return o;
    }
    const auto words_b = utf8_b ? decode_base64(*utf8_b) : std::nullopt;
    if (!words_b) {
      o.bad_b = true;
      return o;
    }
    o.score = tavren::fingerprint_match(*words_a, *words_b);
    return o;
  });
  if (out.bad_a) value_error("invalid base64 fingerprint (first argument)");
  if (out.bad_b) value_error("invalid base64 fingerprint (second argument)");
  return to_py(out.score);
}

}  // namespace tavren::py::handlers
