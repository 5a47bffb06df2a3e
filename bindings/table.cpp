// The one table of Python functions: name, signature, placement, handler.
// The signature text shown as __text_signature__ is derived from the
// parameter rows, so the two can never disagree.
#include <array>
#include <utility>

#include "bindings/handlers.hpp"
#include "bindings/registry.hpp"

namespace tavren::py {

PyObject* dispatch(PyObject* module, const Entry& e, PyObject* args, PyObject* kwargs);

namespace {

using K = Kind;

// ---- Audio input ----
constexpr Param LOAD[] = {{"path", K::Str},
                          {"sr", K::Rate, KW, "22050"},
                          {"mono", K::Bool, KW, "True"},
                          {"offset", K::Float, KW, "0.0"},
                          {"duration", K::Float, KW, "0.0"}};
constexpr Param TO_MONO[] = {{"y", K::F32Array2D}};
constexpr Param RESAMPLE[] = {
    {"y", K::F32Array1D}, {"orig_sr", K::Rate, KW}, {"target_sr", K::Rate, KW}};
constexpr Param PATH_ONLY[] = {{"path", K::Str}};

constexpr Entry TABLE[] = {
    {"load", "Load an audio file as a mono float32 signal: returns (samples, sample_rate).",
     LOAD, Group::Core, handlers::load},
    {"to_mono", "Mean over the channels (axis 0) of a (channels, samples) array.", TO_MONO,
     Group::Core, handlers::to_mono},
    {"resample", "Resample a signal from orig_sr to target_sr.", RESAMPLE, Group::Core,
     handlers::resample},
    {"get_duration", "Duration of an audio file in seconds.", PATH_ONLY, Group::Core,
     handlers::get_duration},
    {"get_samplerate", "Native sample rate of an audio file in Hz.", PATH_ONLY, Group::Core,
     handlers::get_samplerate},
};

constexpr std::size_t N = std::size(TABLE);

// One C entry point per table row, so each function object carries the
// module as `self` and reaches its row without a lookup.
template <std::size_t I>
PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return dispatch(self, TABLE[I], args, kwargs);
}

template <std::size_t... I>
std::array<PyMethodDef, N> make_defs(std::index_sequence<I...>) {
  return {PyMethodDef{TABLE[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                         &call<I>)),
                      METH_VARARGS | METH_KEYWORDS, nullptr}...};
}

std::array<PyMethodDef, N> DEFS = make_defs(std::make_index_sequence<N>{});

}  // namespace

std::span<const Entry> entries() { return TABLE; }

PyMethodDef* method_def(std::size_t i) { return &DEFS[i]; }

}  // namespace tavren::py
