// Stages 16 and 23: fingerprint, embedding and the models that read it.
#include "analyze/record_stages.hpp"

#include <utility>
#include <vector>

#include "fingerprint/fingerprint.hpp"
#include "perceptual/perceptual.hpp"

namespace tavren {

void fingerprint_stage(FloatView y, std::uint32_t sr, TrackAnalysis& rec) {
  std::vector<std::uint32_t> words = fingerprint::compute(y, sr);
  if (!words.empty()) rec.fingerprint = std::move(words);
}

std::optional<Embedding> embedding_stage(TrackAnalysis& rec, bool store, bool for_models) {
  if (!store && !for_models) return std::nullopt;
  const Embedding e = embed(rec);
  if (store) {
    rec.embedding.emplace(e.begin(), e.end());
    rec.embedding_version = SIMILARITY_VERSION;
  }
  return e;
}

Result<void> model_stage(TrackAnalysis& rec, const AnalysisConfig& config, const Embedding& e) {
  if (config.genre_model) {
    auto genre = config.genre_model->try_predict(e);
    if (!genre) return fail(std::move(genre.error()));
    rec.genre = std::move(genre->label);
    rec.genre_confidence = genre->confidence;
  }
  if (config.vocalness_model) {
    auto p = config.vocalness_model->try_predict_vocalness(e);
    if (!p) return fail(std::move(p.error()));
    rec.vocalness = *p;
    rec.instrumentalness = instrumentalness(*p);
  }
  return {};
}

}  // namespace tavren
