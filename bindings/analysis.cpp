// Analysis configuration and stored records: the feature registry as
// published to callers, and the decode-free augmentation checks on a stored
// analysis dict.
#include <string>
#include <string_view>
#include <vector>

#include "analyze/augment.hpp"
#include "analyze/config.hpp"
#include "bindings/analysis_dict.hpp"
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

}  // namespace tavren::py::handlers
