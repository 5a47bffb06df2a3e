// Trimming, splitting on silence and melody separation (the `effects`
// submodule).
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "effects/melody.hpp"
#include "effects/split.hpp"

namespace tavren::py::handlers {
namespace {

// (start, end) as a tuple of two ints.
PyObject* bounds(std::size_t start, std::size_t end) {
  Ref s(to_py(std::uint64_t{start}));
  Ref e(to_py(std::uint64_t{end}));
  return tuple({s.release(), e.release()});
}

// [(start, end), ...] as a list of tuples of ints.
PyObject* interval_list(const std::vector<Interval>& intervals) {
  Ref l(check(PyList_New(static_cast<Py_ssize_t>(intervals.size()))));
  for (std::size_t i = 0; i < intervals.size(); ++i)
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i),
                   bounds(intervals[i].first, intervals[i].second));  // steals
  return l.release();
}

std::optional<float> optional_f32(const Args& a, std::size_t i) {
  return a.has(i) ? std::optional<float>(a.f32(i)) : std::nullopt;
}

}  // namespace

// (y, top_db, frame_length, hop_length)
PyObject* split(const Args& a) {
  return interval_list(
      take(unlocked([&] { return tavren::split(a.f32_1d(0), a.count(2), a.count(3), a.f32(1)); })));
}

// (y, top_db, frame_length, hop_length)
PyObject* trim(const Args& a) {
  TrimResult r =
      take(unlocked([&] { return tavren::trim(a.f32_1d(0), a.count(2), a.count(3), a.f32(1)); }));
  Ref y(array1d(std::move(r.y)));
  Ref where(bounds(r.start, r.end));
  return tuple({y.release(), where.release()});
}

// (y, sr, top_db, frame_length, hop_length, min_silence_duration,
//  min_signal_duration)
PyObject* split_with_constraints(const Args& a) {
  return interval_list(take(unlocked([&] {
    return tavren::split_with_constraints(a.f32_1d(0), a.rate(1), a.count(3), a.count(4), a.f32(2),
                                          optional_f32(a, 5), optional_f32(a, 6));
  })));
}

// (y, sr, fmin, fmax, n_harmonics, n_fft, hop_length)
PyObject* melody_separate(const Args& a) {
  MelodySeparation r = take(unlocked([&] {
    return tavren::melody_separate(a.f32_1d(0), a.rate(1), a.f32(2), a.f32(3), a.count(4),
                                   a.count(5), a.count(6));
  }));
  Ref melody(array1d(std::move(r.melody)));
  Ref accompaniment(array1d(std::move(r.accompaniment)));
  return tuple({melody.release(), accompaniment.release()});
}

}  // namespace tavren::py::handlers
