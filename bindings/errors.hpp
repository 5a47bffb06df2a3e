// Library errors crossing into Python: one mapping for every function.
#pragma once

#include "bindings/py.hpp"
#include "core/error.hpp"

namespace tavren::py {

// The Python exception type for a library error kind.
PyObject* exception_type(ErrorKind kind);

// Sets the mapped Python exception with the error's message.
void set_error(const TavrenError& err);

// A library error on its way to the dispatcher.
struct LibraryError {
  TavrenError error;
};

// Unwraps a library result or throws LibraryError.
template <class T>
T take(Result<T>&& r) {
  if (!r) throw LibraryError{std::move(r.error())};
  return std::move(*r);
}

// Releases the interpreter lock for a scope and takes it back on every exit,
// exceptions included. Nothing inside the scope may touch a Python object.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `work` (library code only) with the interpreter lock released and
// returns its result once the lock is held again:
//   auto r = take(unlocked([&] { return tavren::stft(...); }));
template <class F>
auto unlocked(F&& work) {
  AllowThreads released;
  return work();
}

// The per-file error record of batch functions:
// {"path": path, "error": message, "error_kind": classification}.
PyObject* error_record(const std::string& path, const TavrenError& err);

}  // namespace tavren::py
