// Audio input functions.
#include "bindings/analysis_dict.hpp"
#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/audio/decode.hpp"
#include "core/audio/load.hpp"
#include "core/audio/resample.hpp"

namespace tavren::py::handlers {

PyObject* load(const Args& a) {
  auto sig = take(
      unlocked([&] { return tavren::load(a.path(0), a.rate(1), a.flag(2), a.f32(3), a.f32(4)); }));
  const std::uint32_t rate = sig.sample_rate;
  return tuple({array1d(std::move(sig.samples)), to_py(rate)});
}

PyObject* to_mono(const Args& a) {
  return array1d(take(unlocked([&] { return tavren::to_mono(a.f32_2d(0)); })));
}

PyObject* resample(const Args& a) {
  return array1d(
      take(unlocked([&] { return tavren::resample(a.f32_1d(0), a.rate(1), a.rate(2)); })));
}

PyObject* get_duration(const Args& a) {
  return to_py(take(unlocked([&] { return tavren::get_duration(a.path(0)); })));
}

PyObject* get_samplerate(const Args& a) {
  return to_py(take(unlocked([&] { return tavren::get_samplerate(a.path(0)); })));
}

}  // namespace tavren::py::handlers

namespace tavren::py::handlers {
namespace {

PyObject* format_list(const std::vector<FormatEntry>& entries, bool with_extensions) {
  Ref l(check(PyList_New(static_cast<Py_ssize_t>(entries.size()))));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    DictBuilder d;
    d.put("name", entries[i].name).put("description", entries[i].description);
    if (with_extensions) d.set("extensions", list(entries[i].extensions));
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), d.build());  // steals
  }
  return l.release();
}

}  // namespace

PyObject* file_info(const Args& a) {
  const FileInfo info = take(unlocked([&] { return tavren::probe_file(a.path(0)); }));
  DictBuilder d;
  d.put("container", info.container)
      .put("codec", info.codec)
      .put("duration_sec", info.duration_sec)
      .put("sample_rate", info.sample_rate)
      .put("channels", info.channels)
      .put("bit_rate", info.bit_rate)
      .set("tags", tags_dict(info.tags));
  return d.build();
}

PyObject* check_decode(const Args& a) {
  const DecodeReport report = take(unlocked([&] { return tavren::check_decode(a.path(0)); }));
  DictBuilder d;
  d.put("duration_sec", report.decoded_sec);
  if (report.declared_sec >= 0.0) d.put("declared_duration_sec", report.declared_sec);
  d.set("decode_warnings", list(report.warnings()));
  return d.build();
}

PyObject* decoder_formats(const Args&) {
  const DecoderFormats f = unlocked([] { return tavren::decoder_formats(); });
  Ref containers(format_list(f.containers, true));
  Ref codecs(format_list(f.codecs, false));
  return DictBuilder()
      .set("containers", containers.release())
      .set("codecs", codecs.release())
      .build();
}

}  // namespace tavren::py::handlers
