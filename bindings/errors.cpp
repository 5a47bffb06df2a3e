#include "bindings/errors.hpp"

namespace tavren::py {

PyObject* exception_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidParameter:
    case ErrorKind::ShapeMismatch:
    case ErrorKind::InvalidAudio:
    case ErrorKind::ModelError:
    case ErrorKind::InsufficientData: return PyExc_ValueError;
    case ErrorKind::AudioFile:
    case ErrorKind::Decode: return PyExc_OSError;
    case ErrorKind::UnsupportedFormat: return PyExc_NotImplementedError;
    case ErrorKind::Fft:
    case ErrorKind::ConvergenceFailed:
    case ErrorKind::Numerical:
    case ErrorKind::NoPitchDetected: return PyExc_RuntimeError;
  }
  return PyExc_RuntimeError;
}

void set_error(const TavrenError& err) {
  const std::string msg = err.message();
  // The message is built from UTF-8 text; decode leniently so that a path
  // with undecodable bytes can never turn the error into a different one.
  Ref text(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(exception_type(err.kind()), text.get());
}

PyObject* error_record(const std::string& path, const TavrenError& err) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  const std::string msg = err.message();
  Ref p(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace"));
  Ref e(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
  Ref k(PyUnicode_FromString(err.error_kind()));
  if (!p || !e || !k) return nullptr;
  if (PyDict_SetItemString(d.get(), "path", p.get()) < 0 ||
      PyDict_SetItemString(d.get(), "error", e.get()) < 0 ||
      PyDict_SetItemString(d.get(), "error_kind", k.get()) < 0)
    return nullptr;
  return d.release();
}

}  // namespace tavren::py
