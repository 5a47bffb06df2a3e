// Notes, keys, svara, scale tables and interval sets.
#include "core/convert/notation.hpp"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/convert/convert.hpp"

// The name functions look up constant tables in constant time, like the
// scalar unit conversions, so they keep the interpreter lock; the interval
// sets, whose work grows with their size, release it.
namespace tavren::py::handlers {
namespace {

// `a4` is an optional float: None (or omitted) means 440 Hz.
float a4_or_default(const Args& a, std::size_t i) { return a.has(i) ? a.f32(i) : kDefaultA4; }

PyObject* degree_list(const Degrees& degrees) {
  std::vector<std::int64_t> items(degrees.begin(), degrees.end());
  return list(items);
}

// (freq, sa, abbr); abbr is checked as a bool but changes nothing.
PyObject* hz_svara(const Args& a, SvaraSystem system) {
  return to_py(tavren::hz_to_svara(a.f32(0), a.f32(1), system));
}

// (midi, sa, abbr)
PyObject* midi_svara(const Args& a, SvaraSystem system) {
  return to_py(tavren::midi_to_svara(a.f32(0), a.f32(1), system));
}

// (note, sa, abbr)
PyObject* note_svara(const Args& a, SvaraSystem system) {
  return to_py(take(tavren::note_to_svara(a.str(0), a.str(1), system)));
}

}  // namespace

PyObject* note_to_midi(const Args& a) { return to_py(take(tavren::note_to_midi(a.str(0)))); }

PyObject* note_to_hz(const Args& a) {
  return to_py(take(tavren::note_to_hz(a.str(0), a4_or_default(a, 1))));
}

PyObject* midi_to_note(const Args& a) { return to_py(tavren::midi_to_note(a.f32(0))); }

PyObject* hz_to_note(const Args& a) {
  return to_py(tavren::hz_to_note(a.f32(0), a4_or_default(a, 1)));
}

PyObject* hz_to_svara_h(const Args& a) { return hz_svara(a, SvaraSystem::Hindustani); }
PyObject* hz_to_svara_c(const Args& a) { return hz_svara(a, SvaraSystem::Carnatic); }
PyObject* midi_to_svara_h(const Args& a) { return midi_svara(a, SvaraSystem::Hindustani); }
PyObject* midi_to_svara_c(const Args& a) { return midi_svara(a, SvaraSystem::Carnatic); }
PyObject* note_to_svara_h(const Args& a) { return note_svara(a, SvaraSystem::Hindustani); }
PyObject* note_to_svara_c(const Args& a) { return note_svara(a, SvaraSystem::Carnatic); }

PyObject* hz_to_fjs(const Args& a) { return to_py(tavren::hz_to_fjs(a.f32(0), a.f32(1))); }

PyObject* interval_to_fjs(const Args& a) { return to_py(tavren::interval_to_fjs(a.f32(0))); }

PyObject* key_to_notes(const Args& a) { return list(take(tavren::key_to_notes(a.str(0)))); }

PyObject* key_to_degrees(const Args& a) {
  return degree_list(take(tavren::key_to_degrees(a.str(0))));
}

PyObject* mela_to_degrees(const Args& a) {
  return degree_list(take(tavren::mela_to_degrees(a.count(0))));
}

PyObject* mela_to_svara(const Args& a) { return list(take(tavren::mela_to_svara(a.count(0)))); }

PyObject* thaat_to_degrees(const Args& a) {
  return degree_list(take(tavren::thaat_to_degrees(a.str(0))));
}

PyObject* list_mela(const Args&) { return list(tavren::list_mela()); }

PyObject* list_thaat(const Args&) { return list(tavren::list_thaat()); }

PyObject* fifths_to_note(const Args& a) {
  // The argument is a signed 32-bit integer: a wider value is refused like
  // any integer argument out of its range.
  const std::int64_t fifths = a.signed_int(0);
  if (fifths < std::numeric_limits<std::int32_t>::min() ||
      fifths > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PythonError{};
  }
  return to_py(tavren::fifths_to_note(fifths));
}

// (n_bins, fmin, intervals, bins_per_octave)
PyObject* interval_frequencies(const Args& a) {
  return array1d(take(unlocked([&] {
    return tavren::interval_frequencies(a.count(0), a.f32(1), a.floats(2), a.count(3));
  })));
}

PyObject* pythagorean_intervals(const Args& a) {
  return array1d(take(unlocked([&] { return tavren::pythagorean_intervals(a.count(0)); })));
}

// (p, bins_per_octave)
PyObject* plimit_intervals(const Args& a) {
  return array1d(take(unlocked([&] { return tavren::plimit_intervals(a.count(0), a.count(1)); })));
}

}  // namespace tavren::py::handlers
