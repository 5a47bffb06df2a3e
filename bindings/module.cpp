// The extension module tavren._tavren: initialisation and call dispatch.
#define TAVREN_IMPORTS_NUMPY
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "aggression/analysis.hpp"
#include "bindings/errors.hpp"
#include "bindings/registry.hpp"
#include "bindings/result.hpp"
#include "similarity/similarity.hpp"

namespace tavren::py {
namespace {

struct ModuleState {
  PyObject* internal_error;  // raised for failed internal invariants
};

ModuleState* state(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// Docstrings must outlive the function objects: kept for the process.
std::vector<std::string>& docstrings() {
  static std::vector<std::string> docs;
  return docs;
}

}  // namespace

PyObject* dispatch(PyObject* module, const Entry& e, PyObject* args, PyObject* kwargs) {
  try {
    Args a = parse_args(e.name, e.params, args, kwargs);
    return e.handler(a);
  } catch (PythonError&) {
  } catch (LibraryError& le) {
    set_error(le.error);
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (InternalError& ex) {
    // A broken invariant: end this call outside the Exception hierarchy;
    // the module stays usable.
    PyErr_SetString(state(module)->internal_error, ex.what());
  } catch (std::length_error& ex) {
    // A size beyond what a container can hold: an argument too large for
    // the work asked of it.
    PyErr_Format(PyExc_ValueError, "%s() arguments ask for more than can be held (%s)", e.name,
                 ex.what());
  } catch (std::out_of_range& ex) {
    PyErr_Format(PyExc_ValueError, "%s() arguments are out of range (%s)", e.name, ex.what());
  } catch (std::exception& ex) {
    // Anything else a library throws (a thread that cannot start, ...).
    PyErr_Format(PyExc_RuntimeError, "%s() failed: %s", e.name, ex.what());
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "call failed without an error");
  return nullptr;
}

namespace {

int add(PyObject* target, const char* name, PyObject* value) {
  Ref v(value);
  if (!v) return -1;
  return PyModule_AddObjectRef(target, name, v.get());
}

// Creates the function objects of the table once, in table order; each
// carries the main module as `self`.
std::vector<Ref> make_functions(PyObject* module) {
  std::vector<Ref> fns;
  const auto table = entries();
  auto& docs = docstrings();
  const bool first_import = docs.empty();
  if (first_import) docs.reserve(table.size());  // c_str() pointers must stay valid
  for (std::size_t i = 0; i < table.size(); ++i) {
    PyMethodDef* def = method_def(i);
    if (first_import) {
      docs.push_back(std::string(table[i].name) + signature_text(table[i].params) +
                     "\n--\n\n" + table[i].doc);
      def->ml_doc = docs.back().c_str();
    }
    Ref name(PyModule_GetNameObject(module));
    if (!name) return {};
    Ref fn(PyCFunction_NewEx(def, module, name.get()));
    if (!fn) return {};
    fns.push_back(std::move(fn));
  }
  return fns;
}

Ref new_submodule(PyObject* parent, const char* short_name) {
  std::string full = std::string("tavren._tavren.") + short_name;
  Ref sub(PyModule_New(full.c_str()));
  (void)parent;
  return sub;
}

int exec_module(PyObject* m) {
  if (_import_array() < 0) return -1;
  ModuleState* st = state(m);
  st->internal_error = PyErr_NewException("tavren._tavren.InternalError", PyExc_BaseException,
                                          nullptr);
  if (!st->internal_error) return -1;
  if (PyModule_AddObjectRef(m, "InternalError", st->internal_error) < 0) return -1;

  // docstrings() is filled once; the strings live as long as the process
  // because function objects of any later import point at them.
  std::vector<Ref> fns = make_functions(m);
  const auto table = entries();
  if (fns.size() != table.size()) return -1;

  auto add_group = [&](PyObject* target, Group g, bool feature_top_only = false) -> int {
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].group != g) continue;
      if (feature_top_only && !table[i].top_level) continue;
      if (PyModule_AddObjectRef(target, table[i].name, fns[i].get()) < 0) return -1;
    }
    return 0;
  };

  // 1. version
  if (add(m, "__version__", PyUnicode_FromString(TAVREN_VERSION)) < 0) return -1;
  // 2. analysis functions
  if (add_group(m, Group::Analysis) < 0) return -1;
  // 3. aggression constants
  if (add(m, "AGGRESSION_MODEL_VERSION", PyLong_FromLong(3)) < 0 ||
      add(m, "AGGRESSION_SAMPLE_RATE", PyLong_FromLong(22050)) < 0 ||
      add(m, "AGGRESSION_EMBEDDING_VERSION", PyLong_FromLong(2)) < 0 ||
      add(m, "AGGRESSION_MODEL_ID", PyUnicode_FromString(tavren::AGGRESSION_MODEL_ID)) < 0 ||
      add(m, "LEGACY_AGGRESSION_MODEL_ID", PyUnicode_FromString("aggression-logistic-v1")) < 0)
    return -1;
  // 4. aggression and beat functions
  if (add_group(m, Group::Aggression) < 0) return -1;
  // 5, 6. core and effects
  Ref core = new_submodule(m, "core");
  Ref effects = new_submodule(m, "effects");
  if (!core || add_group(core.get(), Group::Core) < 0 ||
      PyModule_AddObjectRef(m, "core", core.get()) < 0)
    return -1;
  if (!effects || add_group(effects.get(), Group::Effects) < 0 ||
      PyModule_AddObjectRef(m, "effects", effects.get()) < 0)
    return -1;
  // 7. per-area steps: feature, filters, onset, similarity, tonal, util
  Ref feature = new_submodule(m, "feature");
  if (!feature || add_group(feature.get(), Group::Feature) < 0 ||
      PyModule_AddObjectRef(m, "feature", feature.get()) < 0)
    return -1;
  if (add_group(m, Group::Filters) < 0 || add_group(m, Group::Onset) < 0) return -1;
  {
    // {"default": 2, "timbre": 1}: each profile with its version.
    Ref profiles(PyDict_New());
    if (!profiles) return -1;
    for (const SimilarityProfileInfo& p : SIMILARITY_PROFILES) {
      Ref name(PyUnicode_FromStringAndSize(p.name.data(), static_cast<Py_ssize_t>(p.name.size())));
      Ref version(PyLong_FromUnsignedLong(p.version));
      if (!name || !version || PyDict_SetItem(profiles.get(), name.get(), version.get()) < 0)
        return -1;
    }
    if (add(m, "SIMILARITY_VERSION", PyLong_FromUnsignedLong(SIMILARITY_VERSION)) < 0 ||
        add(m, "EMBEDDING_DIM", PyLong_FromSize_t(EMBEDDING_DIM)) < 0 ||
        add(m, "SIMILARITY_PROFILES", profiles.release()) < 0)
      return -1;
  }
  if (add_group(m, Group::Similarity) < 0 || add_group(m, Group::Tonal) < 0) return -1;
  Ref util = new_submodule(m, "util");
  if (!util || PyModule_AddObjectRef(m, "util", util.get()) < 0) return -1;
  // 8. top-level copies of the submodule functions
  if (add_group(m, Group::Core) < 0 || add_group(m, Group::Effects) < 0 ||
      add_group(m, Group::Feature, true) < 0)
    return -1;
  return 0;
}

int traverse(PyObject* m, visitproc visit, void* arg) {
  ModuleState* st = state(m);
  if (st) Py_VISIT(st->internal_error);
  return 0;
}

int clear(PyObject* m) {
  ModuleState* st = state(m);
  if (st) Py_CLEAR(st->internal_error);
  return 0;
}

void free_module(void* m) { clear(static_cast<PyObject*>(m)); }

PyModuleDef_Slot SLOTS[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "_tavren",
    "Music audio analysis: track analysis, matching, model scores and a signal toolkit.",
    sizeof(ModuleState),
    nullptr,
    SLOTS,
    traverse,
    clear,
    free_module,
};

}  // namespace
}  // namespace tavren::py

PyMODINIT_FUNC PyInit__tavren(void) { return PyModuleDef_Init(&tavren::py::MODULE); }
