// Argument matching and conversion, written once for every function.
//
// A function declares its parameters as a table of Param (name, kind,
// keyword-only or not, default as Python literal text). The dispatcher
// matches positional and keyword arguments with CPython's wording, converts
// each parameter in signature order (the first failure ends the call) and
// hands the handler an Args holding typed values. Arrays are views over the
// caller's NumPy memory, read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bindings/py.hpp"
#include "core/view.hpp"

namespace tavren::py {

enum class Kind : std::uint8_t {
  F32Array1D,  // float32 ndarray, exactly 1-D
  Signal,      // F32Array1D holding audio: finite samples beyond 1e6 refused
  F32Array2D,  // float32 ndarray, exactly 2-D
  C64Array2D,  // complex64 ndarray, exactly 2-D
  Rate,        // unsigned 32-bit (sample rates, embedding_version)
  SampleRate,  // Rate that sizes work: 0 passes, any other value must be plausible
  Count,       // unsigned 64-bit
  Signed,      // signed 64-bit
  Float,       // float(), narrowed to 32 bits
  Bool,        // Python bool or NumPy bool scalar only
  Str,         // str, as UTF-8
  Path,        // str, bytes or os.PathLike: the file-system bytes of the name
  FloatList,   // sequence (not str) of floats
  CountList,   // sequence (not str) of unsigned 64-bit ints
  StrList,     // sequence (not str) of str
  PathList,    // sequence (not str) of paths as for Path
  Dict,        // dict
  Object,      // any object, checked by the handler
};

struct Param {
  const char* name;
  Kind kind;
  bool keyword_only = false;
  // Python literal of the default: nullptr for a required parameter, "None"
  // for an optional value, "..." for a default the handler supplies.
  const char* default_text = nullptr;
};

inline constexpr bool KW = true;

using Value = std::variant<std::monostate, FloatView, FloatView2D, ComplexView2D, std::uint32_t,
                           std::uint64_t, std::int64_t, float, bool, std::string,
                           std::vector<float>, std::vector<std::uint64_t>,
                           std::vector<std::string>, PyObject*>;

// Converted arguments of one call, indexed like the parameter table.
class Args {
 public:
  explicit Args(std::size_t n) : values_(n) {}

  // False when the parameter was omitted (without a literal default) or None.
  bool has(std::size_t i) const { return !std::holds_alternative<std::monostate>(values_[i]); }

  FloatView f32_1d(std::size_t i) const { return std::get<FloatView>(values_[i]); }
  FloatView2D f32_2d(std::size_t i) const { return std::get<FloatView2D>(values_[i]); }
  ComplexView2D c64_2d(std::size_t i) const { return std::get<ComplexView2D>(values_[i]); }
  std::uint32_t rate(std::size_t i) const { return std::get<std::uint32_t>(values_[i]); }
  std::uint64_t count(std::size_t i) const { return std::get<std::uint64_t>(values_[i]); }
  // An `int or None` parameter.
  std::optional<std::size_t> optional_count(std::size_t i) const {
    if (!has(i)) return std::nullopt;
    return static_cast<std::size_t>(count(i));
  }
  std::int64_t signed_int(std::size_t i) const { return std::get<std::int64_t>(values_[i]); }
  float f32(std::size_t i) const { return std::get<float>(values_[i]); }
  bool flag(std::size_t i) const { return std::get<bool>(values_[i]); }
  const std::string& str(std::size_t i) const { return std::get<std::string>(values_[i]); }
  // A Path parameter: the name's bytes as the operating system takes them.
  const std::string& path(std::size_t i) const { return std::get<std::string>(values_[i]); }
  const std::vector<float>& floats(std::size_t i) const {
    return std::get<std::vector<float>>(values_[i]);
  }
  const std::vector<std::uint64_t>& counts(std::size_t i) const {
    return std::get<std::vector<std::uint64_t>>(values_[i]);
  }
  const std::vector<std::string>& strs(std::size_t i) const {
    return std::get<std::vector<std::string>>(values_[i]);
  }
  const std::vector<std::string>& paths(std::size_t i) const { return strs(i); }
  // Borrowed: alive for the call because the caller holds it.
  PyObject* object(std::size_t i) const { return std::get<PyObject*>(values_[i]); }

  Value& slot(std::size_t i) { return values_[i]; }

 private:
  std::vector<Value> values_;
};

// A SampleRate parameter converts like Rate; a rate other than 0 outside the
// range the audio readers accept (core/audio/decoded.hpp: 1000 to 768000 Hz)
// raises ValueError "Invalid parameter `{param}`: sample rate {n} Hz is
// outside the supported 1000 to 768000 Hz" before any work, as load() does
// for its sr: such a rate would only size an absurd resampling or filter.
// 0 is left to the function, which gives it its own meaning or error.

// ---- Sequences ----

// Most items a sequence argument or a stored list may hold: 2^24
// (16,777,216). Far beyond any real list (an embedding holds 48 values, a
// ten-hour track's frames at hop 512 about 1.6 million), and what reading
// that many costs stays bounded: a 64 MB vector of floats, and about two
// seconds for a sequence whose __getitem__ makes its items up.
inline constexpr std::size_t kMaxSequenceItems = std::size_t{1} << 24;

// A sequence past kMaxSequenceItems. `size` is the length it has up front
// (a list's, a tuple's or an array's, or what __len__ claims), 0 when the
// excess was only found by reading.
struct SequenceTooLong {
  std::uint64_t size = 0;
};

// "too long: {size} items, the limit is 16777216" or "too long: more than
// 16777216 items".
std::string too_long_text(const SequenceTooLong& e);

// Calls visit(item, index) on each item of the sequence `o` in order (the
// caller has checked that `o` is a sequence it accepts) and returns how many
// there were. The items read decide the size, never the length a sequence
// claims: a list or a tuple gives its stored length, any other sequence
// (a NumPy array, a class of the caller's) its __len__, and a length past
// kMaxSequenceItems is refused at once, before any item is read, as
// np.asarray fails at once; the items are then read by iteration, which
// stops once more than kMaxSequenceItems arrived. So neither a __len__ that
// lies nor an iterator that never ends can make a caller reserve, grow or
// loop without bound. Throws SequenceTooLong, PythonError (a Python error is
// set: __len__ or the iteration failed) or what `visit` throws.
template <class F>
std::size_t for_each_item(PyObject* o, F&& visit) {
  Py_ssize_t size = PyList_Check(o)    ? PyList_Size(o)
                    : PyTuple_Check(o) ? PyTuple_Size(o)
                                       : PySequence_Size(o);
  if (size < 0) throw PythonError{};
  if (static_cast<std::uint64_t>(size) > kMaxSequenceItems)
    throw SequenceTooLong{static_cast<std::uint64_t>(size)};
  Ref it(PyObject_GetIter(o));
  if (!it) throw PythonError{};
  for (std::size_t i = 0;; ++i) {
    Ref item(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) throw PythonError{};
      return i;
    }
    if (i == kMaxSequenceItems) throw SequenceTooLong{};
    visit(item.get(), i);
  }
}

// ---- Parameter rules of the binding layer ----

// Longest transform length (n_fft) of a short-time transform of a signal:
// 2^20 samples, 23.8 s at 44.1 kHz and 1.4 s at the highest supported rate
// of 768 kHz, where analysis windows in use stop at 2^16. A longer window
// would only cost memory for padding: a window, a padded frame and a
// spectrum, each as long as the window, however short the signal.
inline constexpr std::uint64_t kMaxShortTimeLength = std::uint64_t{1} << 20;

// Raises ValueError "Invalid parameter `{param}`: too large for a short-time
// transform: at most 1048576, got {n}" for n in (kMaxShortTimeLength,
// kMaxFftLength]; 0 and lengths past the FFT's own limit are left to the
// transform, which names them itself. Throws LibraryError.
void check_short_time_length(const char* param, std::uint64_t n);

// A file name (str, bytes or os.PathLike) as the bytes the operating system
// takes, encoded like Python's own open() (file-system encoding with
// surrogateescape). Raises TypeError "argument '{param}': ..." for another
// type and ValueError "embedded null byte" for a name with a NUL character.
// Throws PythonError.
std::string fs_path(PyObject* o, const char* param);

// A float32 array with exactly two dimensions, read in place; TypeError as
// for an F32Array2D parameter named `param`. Throws PythonError.
FloatView2D f32_2d_view(PyObject* o, const char* param);

// A file name from the library back as Python text: the inverse of fs_path
// for names given as str (undecodable bytes become lone surrogates, as in
// os.listdir). Returns a new reference or NULL with an exception set.
PyObject* path_to_py(const std::string& path);

// Matches `args`/`kwargs` to `params` and converts them. Throws PythonError
// with TypeError/OverflowError (or a conversion's own error) set.
Args parse_args(const char* function, std::span<const Param> params, PyObject* args,
                PyObject* kwargs);

// Converts a parsed default literal ("22050", "True", "0.0", "'hann'") for
// the parameter; returns monostate for "None" and "...".
Value default_value(const Param& p);

// "(path, *, sr=22050, mono=True)" from the parameter table.
std::string signature_text(std::span<const Param> params);

}  // namespace tavren::py
