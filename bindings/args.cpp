// Argument matching with CPython's messages and conversion by kind.
#include "bindings/args.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "bindings/errors.hpp"
#include "core/audio/decoded.hpp"
#include "core/audio/signal_check.hpp"
#include "core/fft/fft.hpp"

namespace tavren::py {
namespace {

// Shared message for every OverflowError that to_u64 and to_i64 raise: a negative value for an
// unsigned kind, a value past the kind's maximum, or one past 64 bits.
constexpr const char* kRangeText = "out of range integral type conversion attempted";

// A TypeError raised while converting a parameter, with its reason.
struct ConversionTypeError {
  // Text without a prefix: to_list adds "item {i}: " and parse_args or fs_path add "argument
  // '{name}': " before raising TypeError.
  std::string reason;
};

// Reads the type's __name__ for messages. Any failure clears its own error and yields "object", so
// building a message never leaves a second exception pending.
std::string type_name(PyObject* o) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return s;
}

// Re-raises a pending TypeError as ConversionTypeError (so it gets the
// parameter prefix); any other pending exception propagates unchanged.
[[noreturn]] void rethrow_pending() {
  // PyErr_Fetch hands over the three references, which the Refs release. The reason is str(value),
  // or "invalid value" when there is no value or str() fails. The PyErr_Clear drops any error that
  // str() raised.
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref t(type), v(value), b(tb);
    std::string reason = "invalid value";
    if (v) {
      Ref s(PyObject_Str(v.get()));
      if (s) {
        if (const char* c = PyUnicode_AsUTF8AndSize(s.get(), nullptr)) reason = c;
      }
      PyErr_Clear();
    }
    throw ConversionTypeError{reason};
  }
  throw PythonError{};
}

// Accepts int or an __index__ object; a float or str fails in PyNumber_Index with TypeError.
// Example with max = 2^32 - 1: -1 gives v = -1 with no error set, so it reaches the negative
// branch; 2^32 passes both 64-bit reads and fails only at u > max.
std::uint64_t to_u64(PyObject* o, std::uint64_t max) {
  Ref idx(PyNumber_Index(o));
  if (!idx) rethrow_pending();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw PythonError{};
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_SetString(PyExc_OverflowError, kRangeText);
    throw PythonError{};
  }
  // overflow > 0 means above LLONG_MAX, so the value is read again as unsigned. Past 2^64 - 1 that
  // read fails, and its own error is replaced by the shared range message.
  unsigned long long u = overflow ? PyLong_AsUnsignedLongLong(idx.get())
                                  : static_cast<unsigned long long>(v);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, kRangeText);
    throw PythonError{};
  }
  if (u > max) {
    PyErr_SetString(PyExc_OverflowError, kRangeText);
    throw PythonError{};
  }
  return u;
}

// Overflow in either direction is an OverflowError, with no clamping.
std::int64_t to_i64(PyObject* o) {
  Ref idx(PyNumber_Index(o));
  if (!idx) rethrow_pending();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw PythonError{};
  if (overflow) {
    PyErr_SetString(PyExc_OverflowError, kRangeText);
    throw PythonError{};
  }
  return v;
}

// A number: a float, an int, or an object with __float__ or __index__ (what
// float() takes apart from text). A numeric string is refused as an integer
// parameter refuses one, so that "512" or "nan" never pass as a value.
float to_f32(PyObject* o) {
  // Builds, for example, "'list' object cannot be interpreted as a float".
  const auto refused = [&] {
    std::string reason = type_name(o);
    reason.insert(reason.begin(), '\'');
    return ConversionTypeError{reason + "' object cannot be interpreted as a float"};
  };
  // Text and byte types are refused before conversion, with the same message as any other
  // non-number.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) throw refused();
  const double d = PyFloat_AsDouble(o);
  // -1.0 is a valid result, so only a pending error marks a failure. A TypeError becomes the
  // uniform refusal; anything else stays set.
  if (d == -1.0 && PyErr_Occurred()) {
    // An int too large for a double raises OverflowError, which passes unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    PyErr_Clear();
    throw refused();
  }
  return static_cast<float>(d);
}

// Python ints, including 0 and 1, are refused: only a Python bool or a NumPy bool scalar is taken.
bool to_bool(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  if (PyArray_IsScalar(o, Bool)) return PyObject_IsTrue(o) == 1;
  throw ConversionTypeError{"expected bool, got " + type_name(o)};
}

std::string to_str(PyObject* o) {
  // bytes is refused here, unlike in fs_bytes. The returned string carries the UTF-8 length, so an
  // embedded NUL is kept. A str that cannot be encoded as UTF-8 leaves that error set and throws
  // PythonError.
  if (!PyUnicode_Check(o)) throw ConversionTypeError{"expected str, got " + type_name(o)};
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) throw PythonError{};
  return std::string(s, static_cast<std::size_t>(n));
}

// The file-system bytes of a str, bytes or os.PathLike name, as os.fsencode
// gives them (file-system encoding with its error handler, so names that
// are not valid UTF-8 round-trip). NUL characters are left in: the caller
// decides whether that refuses the call or only the file.
std::string fs_bytes(PyObject* o) {
  // PyOS_FSPath returns a str or bytes as given, or calls __fspath__. Its TypeError turns into a
  // parameter-prefixed refusal; any error raised inside __fspath__ propagates as is.
  Ref fspath(PyOS_FSPath(o));
  if (!fspath) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      throw ConversionTypeError{"expected str, bytes or os.PathLike object, got " + type_name(o)};
    }
    throw PythonError{};
  }
  Ref bytes;
  // A str is encoded with the file-system encoding; bytes are used as they are.
  if (PyUnicode_Check(fspath.get())) {
    bytes = Ref(PyUnicode_EncodeFSDefault(fspath.get()));
    if (!bytes) throw PythonError{};
  } else {
    bytes = std::move(fspath);
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) < 0) throw PythonError{};
  return std::string(data, static_cast<std::size_t>(n));
}

// A path for one call: a name with a NUL character is refused as Python's
// own open() refuses it, since the operating system would read it cut short.
std::string to_path(PyObject* o) {
  std::string path = fs_bytes(o);
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    throw PythonError{};
  }
  return path;
}

// Items of a sequence that is not a str, converted by `item`; the sequence
// is read as for_each_item reads it, so its content bounds it.
template <class T, class F>
std::vector<T> to_list(const Param& p, PyObject* o, F item) {
  // str and bytes are sequences but are refused, so "abc" is never read as three items.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o))
    throw ConversionTypeError{"expected a sequence, got " + type_name(o)};
  std::vector<T> out;
  try {
    for_each_item(o, [&](PyObject* value, std::size_t i) {
      try {
        out.push_back(item(value));
      } catch (ConversionTypeError& e) {
        // Nested prefixes: a bad third float gives "argument 'x': item 2: 'str' object cannot be
        // interpreted as a float".
        throw ConversionTypeError{"item " + std::to_string(i) + ": " + e.reason};
      }
    });
  } catch (PythonError&) {
    // An error set while reading __len__, iterating or converting an item becomes a prefixed
    // TypeError only if it is a TypeError. OverflowError and the rest propagate with their error
    // still set.
    rethrow_pending();
  } catch (SequenceTooLong& e) {
    // Too long is a ValueError-style library error naming the parameter, not a TypeError.
    throw LibraryError{TavrenError::invalid_parameter(p.name, too_long_text(e))};
  }
  return out;
}

// Names a dtype only for refusal messages; unlisted types read "another dtype".
const char* dtype_label(int type) {
  switch (type) {
    case NPY_FLOAT32: return "float32";
    case NPY_FLOAT64: return "float64";
    case NPY_COMPLEX64: return "complex64";
    case NPY_COMPLEX128: return "complex128";
    case NPY_BOOL: return "bool";
    case NPY_INT8: return "int8";
    case NPY_INT16: return "int16";
    case NPY_INT32: return "int32";
    case NPY_INT64: return "int64";
    case NPY_UINT8: return "uint8";
    case NPY_UINT16: return "uint16";
    case NPY_UINT32: return "uint32";
    case NPY_UINT64: return "uint64";
    case NPY_FLOAT16: return "float16";
    default: return "another dtype";
  }
}

// Checks dtype, rank, byte order and alignment; returns the array and its
// element strides. Nothing is converted: a wrong array is refused.
PyArrayObject* checked_array(PyObject* o, int type, int ndim, std::ptrdiff_t* strides) {
  // Only float32 and complex64 are named, the two types convert passes in.
  const char* want = type == NPY_FLOAT32 ? "float32" : "complex64";
  const std::string expected = std::string("expected a ") + want + " NumPy array with " +
                               std::to_string(ndim) + (ndim == 1 ? " dimension" : " dimensions");
  if (!PyArray_Check(o)) throw ConversionTypeError{expected + ", got " + type_name(o)};
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_TYPE(a) != type || PyArray_NDIM(a) != ndim)
    throw ConversionTypeError{expected + ", got a " + dtype_label(PyArray_TYPE(a)) +
                              " array with " + std::to_string(PyArray_NDIM(a)) +
                              (PyArray_NDIM(a) == 1 ? " dimension" : " dimensions")};
  // The data is read in place by the library, so byte-swapped memory cannot be accepted.
  if (!PyArray_ISNOTSWAPPED(a))
    throw ConversionTypeError{expected + " in native byte order, got a byte-swapped array"};
  const npy_intp item = PyArray_ITEMSIZE(a);
  bool aligned = PyArray_ISALIGNED(a);
  for (int d = 0; d < ndim; ++d) {
    const npy_intp s = PyArray_STRIDES(a)[d];
    // Byte strides become element strides. For float32 (4 bytes), a stride of 8 gives 2, every
    // other sample, and -4 gives -1. A stride such as 6 has no element equivalent, so it is
    // refused as misaligned.
    if (s % item != 0) aligned = false;
    strides[d] = static_cast<std::ptrdiff_t>(s / item);
  }
  if (!aligned) throw ConversionTypeError{expected + ", got a misaligned array"};
  return a;
}

Value convert(const Param& p, PyObject* o) {
  switch (p.kind) {
    // The view points into the array's buffer, with no copy; the caller's reference keeps the
    // buffer alive for the call.
    case Kind::F32Array1D: {
      std::ptrdiff_t st[1];
      PyArrayObject* a = checked_array(o, NPY_FLOAT32, 1, st);
      return FloatView(static_cast<const float*>(PyArray_DATA(a)),
                       static_cast<std::size_t>(PyArray_DIM(a, 0)), st[0]);
    }
    case Kind::Signal: {
      // The type, rank and stride checks run first through the F32Array1D path, and the magnitude
      // scan runs only on an accepted view.
      const FloatView y = std::get<FloatView>(convert(Param{p.name, Kind::F32Array1D}, o));
      // A long signal is scanned without the interpreter lock; the caller's
      // reference keeps the array alive.
      constexpr std::size_t kLockedScan = std::size_t{1} << 16;
      // Signals under 65,536 samples are scanned with the interpreter lock held; longer ones are
      // scanned in unlocked.
      const std::optional<TavrenError> err =
          y.size < kLockedScan ? check_sample_magnitude(y)
                               : unlocked([&] { return check_sample_magnitude(y); });
      if (err) throw LibraryError{*err};
      return y;
    }
    case Kind::F32Array2D: {
      std::ptrdiff_t st[2];
      PyArrayObject* a = checked_array(o, NPY_FLOAT32, 2, st);
      return FloatView2D{static_cast<const float*>(PyArray_DATA(a)),
                         static_cast<std::size_t>(PyArray_DIM(a, 0)),
                         static_cast<std::size_t>(PyArray_DIM(a, 1)), st[0], st[1]};
    }
    case Kind::C64Array2D: {
      std::ptrdiff_t st[2];
      PyArrayObject* a = checked_array(o, NPY_COMPLEX64, 2, st);
      return ComplexView2D{static_cast<const std::complex<float>*>(PyArray_DATA(a)),
                           static_cast<std::size_t>(PyArray_DIM(a, 0)),
                           static_cast<std::size_t>(PyArray_DIM(a, 1)), st[0], st[1]};
    }
    // to_u64 has already bounded the value to 2^32 - 1, so the cast loses nothing.
    case Kind::Rate:
      return static_cast<std::uint32_t>(to_u64(o, std::numeric_limits<std::uint32_t>::max()));
    case Kind::SampleRate: {
      const auto rate =
          static_cast<std::uint32_t>(to_u64(o, std::numeric_limits<std::uint32_t>::max()));
      // 0 passes here and is left to the function; any other rate must pass plausible_rate or the
      // call fails before any work.
      if (rate != 0 && !plausible_rate(rate))
        throw LibraryError{TavrenError::invalid_parameter(p.name, implausible_rate_text(rate))};
      return rate;
    }
    case Kind::Count: return to_u64(o, std::numeric_limits<std::uint64_t>::max());
    case Kind::Signed: return to_i64(o);
    case Kind::Float: return to_f32(o);
    case Kind::Bool: return to_bool(o);
    case Kind::Str: return to_str(o);
    case Kind::Path:
      return to_path(o);
    case Kind::FloatList: return to_list<float>(p, o, to_f32);
    case Kind::CountList:
      return to_list<std::uint64_t>(
          p, o, [](PyObject* i) { return to_u64(i, std::numeric_limits<std::uint64_t>::max()); });
    case Kind::StrList: return to_list<std::string>(p, o, to_str);
    case Kind::PathList:
      // Names of a batch: one with a NUL character fails as that file (the
      // readers refuse it), not as the whole batch.
      return to_list<std::string>(p, o, fs_bytes);
    case Kind::Dict:
      if (!PyDict_Check(o)) throw ConversionTypeError{"expected dict, got " + type_name(o)};
      // Returned borrowed; the caller's dict stays alive for the call.
      return o;
    case Kind::Object: return o;
  }
  // Reached only by a Kind value outside the cases above.
  return std::monostate{};
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as CPython lists missing names.
std::string name_list(const std::vector<const char*>& names) {
  // Two names are joined by " and "; three or more are joined by commas with ", and " before the
  // last, e.g. "'a', 'b', and 'c'".
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    s += std::string("'") + names[i] + "'";
  }
  return s;
}

// Always throws, so callers need no return after it.
[[noreturn]] void type_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  throw PythonError{};
}

}  // namespace

std::string too_long_text(const SequenceTooLong& e) {
  const std::string limit = std::to_string(kMaxSequenceItems);
  // size 0 means the excess was found while reading, so no total is known.
  return e.size ? "too long: " + std::to_string(e.size) + " items, the limit is " + limit
                : "too long: more than " + limit + " items";
}

void check_short_time_length(const char* param, std::uint64_t n) {
  // Only lengths above 2^20 and up to kMaxFftLength are refused here. Smaller ones, 0 included,
  // pass, and larger ones are left to the transform's own check.
  if (n > kMaxShortTimeLength && n <= kMaxFftLength)
    throw LibraryError{TavrenError::invalid_parameter(
        param, "too large for a short-time transform: at most " +
                   std::to_string(kMaxShortTimeLength) + ", got " + std::to_string(n))};
}

std::string fs_path(PyObject* o, const char* param) {
  try {
    return to_path(o);
  } catch (ConversionTypeError& e) {
    // A ValueError for a NUL in the name passes through untouched; only type refusals get the
    // argument prefix.
    type_error(std::string("argument '") + param + "': " + e.reason);
  }
}

FloatView2D f32_2d_view(PyObject* o, const char* param) {
  try {
    return std::get<FloatView2D>(convert(Param{param, Kind::F32Array2D}, o));
  } catch (ConversionTypeError& e) {
    type_error(std::string("argument '") + param + "': " + e.reason);
  }
}

PyObject* path_to_py(const std::string& path) {
  // Undecodable bytes come back as lone surrogates, so a name taken from str round-trips.
  return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

Value default_value(const Param& p) {
  const char* t = p.default_text;
  // Absent, "None" and "..." all yield monostate, so Args::has reports false for them.
  if (!t || std::strcmp(t, "None") == 0 || std::strcmp(t, "...") == 0) return std::monostate{};
  switch (p.kind) {
    // Any literal other than "True" reads as false.
    case Kind::Bool: return std::strcmp(t, "True") == 0;
    case Kind::Rate:
    // Literals are parsed as base-10 numbers, e.g. "22050" becomes 22050.
    case Kind::SampleRate: return static_cast<std::uint32_t>(std::strtoul(t, nullptr, 10));
    case Kind::Count: return static_cast<std::uint64_t>(std::strtoull(t, nullptr, 10));
    case Kind::Signed: return static_cast<std::int64_t>(std::strtoll(t, nullptr, 10));
    case Kind::Float: return std::strtof(t, nullptr);
    case Kind::Str: {
      std::string s(t);
      // Strips one character at each end when the literal starts with a quote: "'hann'" becomes
      // hann.
      if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"')) s = s.substr(1, s.size() - 2);
      return s;
    }
    // List, array, dict and object kinds get no literal default.
    default: return std::monostate{};
  }
}

std::string signature_text(std::span<const Param> params) {
  std::string s = "(";
  bool star = false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (i > 0) s += ", ";
    // The "*, " marker is written once, before the first keyword-only parameter, giving "(path, *,
    // sr=22050)".
    if (p.keyword_only && !star) {
      s += "*, ";
      star = true;
    }
    s += p.name;
    if (p.default_text) {
      s += "=";
      s += p.default_text;
    }
  }
  return s + ")";
}

Args parse_args(const char* function, std::span<const Param> params, PyObject* args,
                PyObject* kwargs) {
  const std::size_t n = params.size();
  // Borrowed from the args tuple and kwargs dict, which live for the whole call.
  std::vector<PyObject*> given(n, nullptr);  // borrowed
  std::size_t n_positional = 0;
  std::size_t n_required_positional = 0;
  for (const Param& p : params) {
    if (p.keyword_only) continue;
    ++n_positional;
    if (!p.default_text) ++n_required_positional;
  }
  const std::string fname = std::string(function) + "()";

  const std::size_t n_args = static_cast<std::size_t>(PyTuple_Size(args));
  // Example: with one required parameter and one defaulted positional parameter, three arguments
  // give "f() takes from 1 to 2 positional arguments but 3 were given".
  if (n_args > n_positional) {
    std::string takes;
    if (n_required_positional == n_positional)
      takes = std::to_string(n_positional) +
              (n_positional == 1 ? " positional argument" : " positional arguments");
    else
      takes = "from " + std::to_string(n_required_positional) + " to " +
              std::to_string(n_positional) + " positional arguments";
    type_error(fname + " takes " + takes + " but " + std::to_string(n_args) +
               (n_args == 1 ? " was given" : " were given"));
  }
  for (std::size_t i = 0; i < n_args; ++i) given[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

  if (kwargs && PyDict_Size(kwargs) > 0) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) type_error("keywords must be strings");
      const char* k = PyUnicode_AsUTF8AndSize(key, nullptr);
      if (!k) throw PythonError{};
      std::size_t idx = n;
      // Any parameter can be named by keyword, positional ones included; the search is linear over
      // the table.
      for (std::size_t i = 0; i < n; ++i)
        if (std::strcmp(params[i].name, k) == 0) idx = i;
      if (idx == n) type_error(fname + " got an unexpected keyword argument '" + k + "'");
      // Catches a value given both by position and by name.
      if (given[idx]) type_error(fname + " got multiple values for argument '" + k + "'");
      given[idx] = value;
    }
  }

  std::vector<const char*> missing_pos, missing_kw;
  // Missing names are gathered in table order. Positional ones are reported first, so one call
  // reports only one group.
  for (std::size_t i = 0; i < n; ++i) {
    if (given[i] || params[i].default_text) continue;
    (params[i].keyword_only ? missing_kw : missing_pos).push_back(params[i].name);
  }
  auto report = [&](const std::vector<const char*>& names, const char* what) {
    type_error(fname + " missing " + std::to_string(names.size()) + " required " + what +
               (names.size() == 1 ? " argument: " : " arguments: ") + name_list(names));
  };
  if (!missing_pos.empty()) report(missing_pos, "positional");
  if (!missing_kw.empty()) report(missing_kw, "keyword-only");

  Args out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Param& p = params[i];
    // An explicit None stays empty only where the default literal is "None"; None passed for any
    // other parameter goes to convert, which refuses it for most kinds. An omitted parameter takes
    // its converted literal default.
    if (!given[i] || (given[i] == Py_None && p.default_text &&
                      std::strcmp(p.default_text, "None") == 0)) {
      out.slot(i) = given[i] ? Value{} : default_value(p);
      continue;
    }
    try {
      // Conversion runs in table order, and the first failure throws, so later parameters are
      // never converted.
      out.slot(i) = convert(p, given[i]);
    } catch (ConversionTypeError& e) {
      type_error(std::string("argument '") + p.name + "': " + e.reason);
    }
  }
  return out;
}

}  // namespace tavren::py
