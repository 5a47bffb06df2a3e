// Standard loudness (EBU R 128 / ReplayGain 2.0): one track, given as a file
// or as a float32 array, and an album of files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/parallel.hpp"
#include "loudness_ext/r128.hpp"

namespace tavren::py::handlers {
namespace {

[[noreturn]] void raise(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  throw PythonError{};
}

// The keys a track and an album share, in order.
void put_loudness(DictBuilder& d, const R128Measurement& m) {
  d.put("integrated_lufs", m.integrated_lufs)
      .put("loudness_range_lu", m.loudness_range_lu)
      .put("true_peak_dbtp", m.true_peak_dbtp)
      .put("sample_peak_dbfs", m.sample_peak_dbfs)
      .put("replaygain_db", m.replaygain_db)  // None for silence
      .put("replaygain_peak", m.replaygain_peak);
}

// A track's dict; an album track starts with its path.
PyObject* track_dict(const R128Measurement& m, const std::string* path) {
  DictBuilder d;
  if (path) d.set("path", path_to_py(*path));
  put_loudness(d, m);
  d.put("channels", m.channels)
      .put("sample_rate", m.sample_rate)
      .put("duration_sec", m.duration_sec);
  return d.build();
}

// A float32 array as a (channels, samples) view, read in place; a 1-D
// array is one mono channel. `keep` holds a view made for the 1-D case.
FloatView2D array_view(PyObject* source, Ref& keep) {
  auto* arr = reinterpret_cast<PyArrayObject*>(source);
  const int ndim = PyArray_NDIM(arr);
  if (PyArray_TYPE(arr) != NPY_FLOAT32 || ndim < 1 || ndim > 2)
    raise(PyExc_TypeError,
          "argument 'source': expected a path, or a float32 NumPy array of shape (channels, "
          "samples) or (samples,)");
  if (ndim == 2) return f32_2d_view(source, "source");
  // A leading axis of length 1 is a view, never a copy.
  keep = Ref(check(PyObject_CallMethod(source, "reshape", "ii", 1, -1)));
  return f32_2d_view(keep.get(), "source");
}

}  // namespace

PyObject* loudness_r128(const Args& a) {
  PyObject* source = a.object(0);
  if (!PyArray_Check(source)) {
    if (a.has(1))
      raise(PyExc_TypeError,
            "loudness_r128(): sr applies only to an array; a file is measured at its own rate");
    const std::string path = fs_path(source, "source");
    return track_dict(take(unlocked([&] { return r128_measure_file(path); })), nullptr);
  }
  if (!a.has(1)) raise(PyExc_TypeError, "loudness_r128(): sr is required when source is an array");
  Ref keep;
  const FloatView2D v = array_view(source, keep);
  // The channel count is checked before anything is sized by it.
  const std::vector<double> weights =
      take(r128_channel_weights(static_cast<std::uint32_t>(std::min<std::size_t>(
                                    v.rows, std::numeric_limits<std::uint32_t>::max())),
                                0));
  std::vector<FloatView> channels;
  for (std::size_t c = 0; c < v.rows; ++c) channels.push_back(v.row(c));
  const std::uint32_t sr = a.rate(1);
  const R128Measurement m = take(unlocked([&] { return r128_measure(channels, sr, weights); }));
  return track_dict(m, nullptr);
}

PyObject* loudness_r128_album(const Args& a) {
  const std::vector<std::string>& paths = a.paths(0);
  constexpr std::size_t FAILED = std::numeric_limits<std::size_t>::max();
  std::vector<std::optional<Result<R128Measurement>>> results(paths.size());
  std::vector<R128Measurement> measured;
  std::vector<std::size_t> slot(paths.size(), FAILED);  // index into `measured`
  std::optional<R128Measurement> album;
  {
    AllowThreads released;
    // One task per file; a failure stays in its own slot.
    parallel_for(paths.size(),
                 [&](std::size_t i) { results[i].emplace(r128_measure_file(paths[i])); });
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!*results[i]) continue;
      slot[i] = measured.size();
      measured.push_back(std::move(**results[i]));
    }
    if (!measured.empty()) album = r128_album(measured);
  }

  Ref tracks(check(PyList_New(static_cast<Py_ssize_t>(paths.size()))));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    PyObject* item = slot[i] != FAILED ? track_dict(measured[slot[i]], &paths[i])
                                       : check(error_record(paths[i], results[i]->error()));
    PyList_SetItem(tracks.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  Ref album_value(none());
  if (album) {
    DictBuilder d;
    put_loudness(d, *album);
    album_value = Ref(d.put("duration_sec", album->duration_sec).build());
  }
  DictBuilder out;
  out.set("tracks", tracks.release());
  return out.set("album", album_value.release()).build();
}

}  // namespace tavren::py::handlers
