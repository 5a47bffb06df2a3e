// libFuzzer target: the JSON reader and the model rules behind it. Any text
// either fails with a message or parses; a model that loads predicts
// probabilities that are finite and sum to 1, or fails with a message.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "models/genre_model.hpp"
#include "models/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = json::parse(text);
  if (!parsed && parsed.error().empty()) std::abort();

  const auto model = GenreModel::from_json(text);
  if (!model) return 0;
  if (!parsed) std::abort();  // a model needs valid JSON
  std::vector<float> input(48, 0.5f);
  if (const auto probs = model->try_predict_probs(input)) {
    float sum = 0.0f;
    for (float p : *probs) {
      if (!std::isfinite(p) || p < 0.0f || p > 1.0f) std::abort();
      sum += p;
    }
    if (std::fabs(sum - 1.0f) > 1e-4f || probs->size() != model->labels.size()) std::abort();
  }
  if (auto vocal = VocalnessModel::from_model(*model)) {
    if (const auto p = vocal->try_predict_vocalness(input); p && !(*p >= 0.0f && *p <= 1.0f))
      std::abort();
  }
  return 0;
}
