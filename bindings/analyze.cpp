// Track analysis entry points: one file, one signal, a batch of files.
#include <atomic>
#include <optional>

#include "analyze/file.hpp"
#include "analyze/pipeline.hpp"
#include "bindings/analysis_dict.hpp"
#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/parallel.hpp"

namespace tavren::py::handlers {
namespace {

// The configuration from the shared keyword arguments, which start at
// index `first` in the order mode, features, bpm_min, bpm_max; the model
// paths sit at `genre` and `genre + 1`.
AnalysisConfig config_from(const Args& a, std::size_t first, std::size_t genre) {
  const std::vector<std::string>* features = a.has(first + 1) ? &a.strs(first + 1) : nullptr;
  std::optional<float> bpm_min, bpm_max;
  if (a.has(first + 2)) bpm_min = a.f32(first + 2);
  if (a.has(first + 3)) bpm_max = a.f32(first + 3);
  const std::string* genre_model = a.has(genre) ? &a.str(genre) : nullptr;
  const std::string* vocalness_model = a.has(genre + 1) ? &a.str(genre + 1) : nullptr;
  return parse_config(a.str(first), features, bpm_min, bpm_max, genre_model, vocalness_model);
}

}  // namespace

PyObject* analyze_file(const Args& a) {
  const AnalysisConfig config = config_from(a, 2, 6);
  return result_to_dict(
      take(unlocked([&] { return tavren::analyze_file(a.path(0), a.rate(1), config); })));
}

PyObject* analyze_signal(const Args& a) {
  const AnalysisConfig config = config_from(a, 2, 6);
  return result_to_dict(
      take(unlocked([&] { return tavren::analyze_signal(a.f32_1d(0), a.rate(1), config); })));
}

PyObject* analyze_batch(const Args& a) {
  const std::vector<std::string>& paths = a.paths(0);
  const AnalysisConfig config = config_from(a, 2, 7);
  PyObject* progress = a.has(6) ? a.object(6) : nullptr;
  if (progress && !PyCallable_Check(progress)) {
    PyErr_SetString(PyExc_TypeError,
                    "progress must be callable: progress(done: int, total: int) -> None");
    throw PythonError{};
  }

  const std::size_t total = paths.size();
  std::vector<std::optional<Result<TrackAnalysis>>> results(total);
  const std::uint32_t sr = a.rate(1);
  auto analyse = [&](std::size_t i) {
    results[i].emplace(tavren::analyze_file(paths[i], sr, config));
  };

  {
    AllowThreads released;
    // Files share the cores: none streams while the batch runs.
    std::optional<FileBatchScope> batch;
    if (total > 1) batch.emplace();
    if (!progress) {
      parallel_for(total, analyse);
    } else {
      std::atomic<std::size_t> done{0};
      parallel_for(total, [&](std::size_t i) {
        analyse(i);
        // Counting under the lock makes the calls arrive as 1, 2, ..., total.
        PyGILState_STATE g = PyGILState_Ensure();
        const std::size_t n = done.fetch_add(1) + 1;
        PyObject* r = PyObject_CallFunction(progress, "nn", static_cast<Py_ssize_t>(n),
                                            static_cast<Py_ssize_t>(total));
        // The callback's result and any exception it raised are discarded.
        Py_XDECREF(r);
        if (!r) PyErr_Clear();
        PyGILState_Release(g);
      });
    }
  }

  Ref list(check(PyList_New(static_cast<Py_ssize_t>(total))));
  for (std::size_t i = 0; i < total; ++i) {
    Result<TrackAnalysis>& r = *results[i];
    PyObject* item;
    if (r) {
      Ref d(result_to_dict(*r));
      Ref path(check(path_to_py(paths[i])));
      if (PyDict_SetItemString(d.get(), "path", path.get()) < 0) throw PythonError{};
      item = d.release();
    } else {
      item = check(error_record(paths[i], r.error()));
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace tavren::py::handlers
