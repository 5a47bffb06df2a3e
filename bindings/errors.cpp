#include "bindings/errors.hpp"

#include "bindings/args.hpp"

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

namespace {

// The message is UTF-8 text around file names, which are bytes: decoded like
// a file name, an undecodable name reads back as the caller gave it.
PyObject* message_text(const TavrenError& err) {
  const std::string msg = err.message();
  return path_to_py(msg);
}

}  // namespace

void set_error(const TavrenError& err) {
  PyObject* type = exception_type(err.kind());
  Ref text(message_text(err));
  if (!text) return;
  // The exception carries the batch classification too, so a caller can
  // sort failures the same way with or without a batch.
  Ref exc(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
  if (!exc) return;
  Ref kind(PyUnicode_FromString(err.error_kind()));
  if (!kind || PyObject_SetAttrString(exc.get(), "error_kind", kind.get()) < 0) return;
  PyErr_SetObject(type, exc.get());
}

PyObject* error_record(const std::string& path, const TavrenError& err) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  Ref p(path_to_py(path));
  Ref e(message_text(err));
  Ref k(PyUnicode_FromString(err.error_kind()));
  if (!p || !e || !k) return nullptr;
  if (PyDict_SetItemString(d.get(), "path", p.get()) < 0 ||
      PyDict_SetItemString(d.get(), "error", e.get()) < 0 ||
      PyDict_SetItemString(d.get(), "error_kind", k.get()) < 0)
    return nullptr;
  return d.release();
}

}  // namespace tavren::py
