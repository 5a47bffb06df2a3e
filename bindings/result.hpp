// Result conversion: library values into new Python objects.
//
// Arrays take ownership of the library's buffer (moved into a capsule that
// becomes the array's base), so no data is copied on the way out. Every
// function returns a new reference or throws PythonError.
#pragma once

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/py.hpp"
#include "core/matrix.hpp"

namespace tavren::py {

template <class T>
constexpr int numpy_type();
template <>
constexpr int numpy_type<float>() { return NPY_FLOAT32; }
template <>
constexpr int numpy_type<std::complex<float>>() { return NPY_COMPLEX64; }
template <>
constexpr int numpy_type<std::uint8_t>() { return NPY_BOOL; }  // bool arrays hold 0/1 bytes
template <>
constexpr int numpy_type<std::uint64_t>() { return NPY_UINT64; }

template <class Vec>
void release_vector(PyObject* capsule) {
  // The array died: a large buffer is kept for the next call's result.
  block_cache::RetainReleased retain;
  delete static_cast<Vec*>(PyCapsule_GetPointer(capsule, "tavren.buffer"));
}

// A NumPy array of `dims` over `data`, which it takes over without a copy.
// The element count must equal the product of `dims`.
template <class T, class A>
PyObject* array(std::vector<T, A>&& data, std::initializer_list<npy_intp> dims) {
  using Vec = std::vector<T, A>;
  const int nd = static_cast<int>(dims.size());
  npy_intp shape[4];
  int i = 0;
  for (npy_intp d : dims) shape[i++] = d;
  if (data.empty()) return check(PyArray_ZEROS(nd, shape, numpy_type<T>(), 0));
  auto* owned = new Vec(std::move(data));
  Ref capsule(PyCapsule_New(owned, "tavren.buffer", release_vector<Vec>));
  if (!capsule) {
    delete owned;
    throw PythonError{};
  }
  Ref arr(check(PyArray_SimpleNewFromData(nd, shape, numpy_type<T>(), owned->data())));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) < 0)
    throw PythonError{};
  return arr.release();
}

// A 2-D array over `data` with explicit strides in bytes (for example a
// column-major layout), taking the buffer over without a copy.
template <class T, class A>
PyObject* array_strided(std::vector<T, A>&& data, npy_intp rows, npy_intp cols,
                        npy_intp row_stride, npy_intp col_stride) {
  using Vec = std::vector<T, A>;
  npy_intp shape[2] = {rows, cols};
  if (data.empty()) return check(PyArray_ZEROS(2, shape, numpy_type<T>(), 0));
  npy_intp strides[2] = {row_stride, col_stride};
  auto* owned = new Vec(std::move(data));
  Ref capsule(PyCapsule_New(owned, "tavren.buffer", release_vector<Vec>));
  if (!capsule) {
    delete owned;
    throw PythonError{};
  }
  Ref arr(check(PyArray_New(&PyArray_Type, 2, shape, numpy_type<T>(), strides, owned->data(), 0,
                            NPY_ARRAY_WRITEABLE, nullptr)));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) < 0)
    throw PythonError{};
  return arr.release();
}

// A 2-D array taking over a row-major matrix.
template <class T>
PyObject* array(Matrix<T>&& m) {
  const auto r = static_cast<npy_intp>(m.rows), c = static_cast<npy_intp>(m.cols);
  return array(std::move(m.data), {r, c});
}

template <class T, class A>
PyObject* array1d(std::vector<T, A>&& data) {
  const auto n = static_cast<npy_intp>(data.size());
  return array(std::move(data), {n});
}

PyObject* to_py(bool v);
PyObject* to_py(double v);
inline PyObject* to_py(float v) { return to_py(static_cast<double>(v)); }
PyObject* to_py(std::uint64_t v);
PyObject* to_py(std::uint32_t v);
PyObject* to_py(std::int64_t v);
PyObject* to_py(std::string_view v);
inline PyObject* to_py(const std::string& v) { return to_py(std::string_view(v)); }
inline PyObject* to_py(const char* v) { return to_py(std::string_view(v)); }
inline PyObject* none() { Py_RETURN_NONE; }

// Steals the references of `items`.
PyObject* tuple(std::initializer_list<PyObject*> items);

template <class T>
PyObject* list(const std::vector<T>& items) {
  Ref l(check(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), to_py(items[i]));  // steals
  return l.release();
}

template <class T>
PyObject* to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : none();
}

// Builds a dict whose keys keep insertion order.
class DictBuilder {
 public:
  DictBuilder() : d_(check(PyDict_New())) {}
  // Steals `value`.
  DictBuilder& set(const char* key, PyObject* value) {
    Ref v(check(value));
    if (PyDict_SetItemString(d_.get(), key, v.get()) < 0) throw PythonError{};
    return *this;
  }
  template <class T>
  DictBuilder& put(const char* key, const T& value) { return set(key, to_py(value)); }
  // Leaves the key out when the value is absent.
  template <class T>
  DictBuilder& put_if(const char* key, const std::optional<T>& value) {
    if (value) set(key, to_py(*value));
    return *this;
  }
  PyObject* build() { return d_.release(); }

 private:
  Ref d_;
};

}  // namespace tavren::py
