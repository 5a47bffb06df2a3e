// The aggression rank analysis of files and signals, and the legacy
// embedding score.
#include <optional>
#include <vector>

#include "aggression/analysis.hpp"
#include "aggression/score.hpp"
#include "aggression/shipped.hpp"
#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/parallel.hpp"

namespace tavren::py::handlers {
namespace {

// The dictionary of one analysis; "aggression_score" is None when the
// presence confidence was too low to score.
PyObject* analysis_dict(const AggressionAnalysis& a) {
  return DictBuilder()
      .put("aggression_score", a.score)
      .put("aggression_confidence", a.confidence)
      .put("aggression_forcefulness", a.forcefulness)
      .put("aggression_harshness", a.harshness)
      .put("aggression_tension", a.tension)
      .put("aggression_rhythm", a.rhythm)
      .put("aggression_model_id", std::string_view(AGGRESSION_MODEL_ID))
      .build();
}

}  // namespace

// (embedding, embedding_version)
PyObject* aggression_score(const Args& a) {
  const std::vector<float>& embedding = a.floats(0);
  const std::optional<std::uint32_t> version =
      a.has(1) ? std::optional<std::uint32_t>(a.rate(1)) : std::nullopt;
  return to_py(take(unlocked([&] { return tavren::aggression_score(embedding, version); })));
}

// (path, sr): sr is checked by the conversion and otherwise not used; the
// file is always decoded at 22050 Hz.
PyObject* analyze_aggression_file(const Args& a) {
  return analysis_dict(take(unlocked([&] { return tavren::analyze_aggression_file(a.path(0)); })));
}

// (y, sr)
PyObject* analyze_aggression_signal(const Args& a) {
  return analysis_dict(
      take(unlocked([&] { return tavren::analyze_aggression_signal(a.f32_1d(0), a.rate(1)); })));
}

// (paths, sr): one dictionary per path in input order; a file that fails
// gives its error record instead of raising.
PyObject* analyze_aggression_batch(const Args& a) {
  const std::vector<std::string>& paths = a.paths(0);
  std::vector<std::optional<Result<AggressionAnalysis>>> results(paths.size());
  {
    AllowThreads released;
    parallel_for(paths.size(), [&](std::size_t i) {
      results[i].emplace(tavren::analyze_aggression_file(paths[i]));
    });
  }
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(paths.size()))));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Result<AggressionAnalysis>& r = *results[i];
    PyObject* item = r ? analysis_dict(*r) : check(error_record(paths[i], r.error()));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// (y): the evidence and rank features of a 22050 Hz signal, for the
// training script that fits the shipped rank model.
PyObject* aggression_features(const Args& a) {
  struct Out {
    AggressionEvidence evidence;
    RankFeatures features;
  };
  Out out = take(unlocked([&]() -> Result<Out> {
    auto evidence = canonical_aggression_evidence(a.f32_1d(0));
    if (!evidence) return fail(std::move(evidence.error()));
    auto features = rank_features(*evidence);
    if (!features) return fail(std::move(features.error()));
    return Out{*evidence, *features};
  }));
  const auto values = evidence_values(out.evidence);
  return DictBuilder()
      .set("evidence", list(std::vector<float>(values.begin(), values.end())))
      .set("features", list(std::vector<float>(out.features.x.begin(), out.features.x.end())))
      .put("confidence", out.features.confidence)
      .build();
}

}  // namespace tavren::py::handlers
