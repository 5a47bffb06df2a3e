#include "bindings/result.hpp"

namespace tavren::py {

PyObject* to_py(bool v) { return check(PyBool_FromLong(v ? 1 : 0)); }
PyObject* to_py(double v) { return check(PyFloat_FromDouble(v)); }
PyObject* to_py(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
PyObject* to_py(std::uint32_t v) { return check(PyLong_FromUnsignedLong(v)); }
PyObject* to_py(std::int64_t v) { return check(PyLong_FromLongLong(v)); }
PyObject* to_py(std::string_view v) {
  return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
}

PyObject* tuple(std::initializer_list<PyObject*> items) {
  // Take ownership first so that nothing leaks if one item failed.
  std::vector<Ref> owned;
  for (PyObject* o : items) owned.emplace_back(o);
  for (const Ref& r : owned) check(r.get());
  Ref t(check(PyTuple_New(static_cast<Py_ssize_t>(owned.size()))));
  for (std::size_t i = 0; i < owned.size(); ++i)
    PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), owned[i].release());
  return t.release();
}

}  // namespace tavren::py
