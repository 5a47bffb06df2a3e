// Analysis configuration and stored records: the feature registry as
// published to callers, and the decode-free augmentation checks on a stored
// analysis dict.
#include <string>
#include <string_view>
#include <vector>

#include "analyze/augment.hpp"
#include "analyze/config.hpp"
#include "bindings/analysis_dict.hpp"
#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"

namespace tavren::py::handlers {
namespace {

PyObject* dependency_dict(const FeatureSpec& f) {
  const std::vector<std::string_view> evidence(f.required_evidence.begin(),
                                               f.required_evidence.end());
  return DictBuilder()
      .put("name", f.name)
      .put("class", dependency_class_text(f.dependency_class))
      .set("required_evidence", list(evidence))
      .put("needs_extended", f.needs_extended)
      .put("opt_in_only", f.opt_in_only)
      .put("full_only", f.full_only)
      .build();
}

// The blocker of feature (argument 1) on the stored dict (argument 0).
// Reading the dict raises its own ValueError for malformed contents.
std::optional<AugmentBlocker> blocker_of(const Args& a) {
  const TrackAnalysis record = analysis_from_dict(a.object(0));
  return tavren::augment_blocker(record, a.str(1));
}

}  // namespace

PyObject* feature_dependencies(const Args&) {
  Ref rows(check(PyList_New(static_cast<Py_ssize_t>(FEATURES.size()))));
  for (std::size_t i = 0; i < FEATURES.size(); ++i)
    PyList_SetItem(rows.get(), static_cast<Py_ssize_t>(i), dependency_dict(FEATURES[i]));
  return rows.release();
}

PyObject* can_augment(const Args& a) { return to_py(!blocker_of(a).has_value()); }

PyObject* augment_blocker(const Args& a) {
  const std::optional<AugmentBlocker> b = blocker_of(a);
  return b ? to_py(b->short_form()) : none();
}

PyObject* augment_analysis(const Args& a) {
  PyObject* cached = a.object(0);
  const TrackAnalysis record = analysis_from_dict(cached);
  std::optional<float> bpm_min, bpm_max;
  if (a.has(3)) bpm_min = a.f32(3);
  if (a.has(4)) bpm_max = a.f32(4);
  const std::string* genre_model = a.has(5) ? &a.path(5) : nullptr;
  const std::string* vocalness_model = a.has(6) ? &a.path(6) : nullptr;
  const AnalysisConfig config =
      parse_config("compact", nullptr, bpm_min, bpm_max, genre_model, vocalness_model);
  static const std::vector<std::string> no_features;
  const std::vector<std::string>& features = a.has(1) ? a.strs(1) : no_features;
  std::optional<std::string> audio_path;
  if (a.has(2)) audio_path = a.path(2);

  Ref d(result_to_dict(take(
      unlocked([&] { return tavren::augment_analysis(record, features, audio_path, config); }))));
  // The "path" that a batch analysis added to the record stays with it.
  Ref key(check(PyUnicode_FromString("path")));
  PyObject* path = PyDict_GetItemWithError(cached, key.get());  // borrowed
  if (!path && PyErr_Occurred()) throw PythonError{};
  if (path && PyDict_SetItem(d.get(), key.get(), path) < 0) throw PythonError{};
  return d.release();
}

}  // namespace tavren::py::handlers
