// libFuzzer target: the model artifact reader. The input is read as it is
// (almost always a checksum mismatch), and again sealed with its own SHA-256
// so mutations reach the header and body checks. Every refusal has a text;
// a model that loads satisfies the reader's rules, writes back to exactly
// the bytes it came from, and predicts a probability in [0, 1] or fails
// with a message.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "brevanix/artifact_writer.hpp"
#include "brevanix/logistic.hpp"

namespace {

using namespace brevanix;

// The schema the reader expects: the input's own identifier for its format
// version when it has one (so the body is reached), else a fixed one.
FeatureSchema schema_for(std::span<const std::uint8_t> content) {
  FeatureSchema schema{};
  schema.fill(0x5a);
  if (content.size() < 10) return schema;
  const std::size_t at = content[8] == 2 && content[9] == 0 ? 28 : 12;
  for (std::size_t i = 0; i < schema.size() && at + i < content.size(); ++i)
    schema[i] = content[at + i];
  return schema;
}

void check(std::span<const std::uint8_t> artifact, const FeatureSchema& schema) {
  const auto model = LogisticRegression::from_artifact(artifact, schema);
  if (!model) {
    if (model.error().message().empty()) std::abort();
    return;
  }
  const auto& m = *model;
  if (m.n_features < 1 || m.n_features > kMaxFeatures || m.coefficients.size() != m.n_features ||
      !(m.inverse_regularization > 0.0f) || !std::isfinite(m.inverse_regularization) ||
      m.max_iter < 1 || !(m.tol > 0.0f) || !std::isfinite(m.tol) || m.n_iter < 1 ||
      m.n_iter > m.max_iter || !std::isfinite(m.intercept))
    std::abort();
  for (const float w : m.coefficients)
    if (!std::isfinite(w)) std::abort();

  const std::uint16_t version = artifact[8];
  const auto again = write_artifact(m, schema, version);
  if (!again || !std::equal(again->begin(), again->end(), artifact.begin(), artifact.end()))
    std::abort();

  std::array<float, kPredictFeatures> features;
  for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i % 5) * 0.25f;
  const auto p = m.predict_positive_proba(features);
  if (p ? !(*p >= 0.0f && *p <= 1.0f) : p.error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check(input, schema_for(input));

  std::vector<std::uint8_t> sealed(input.begin(), input.end());
  sealed.resize(size + 32);
  seal_artifact(sealed);
  check(sealed, schema_for(input));
  check(sealed, FeatureSchema{});
  return 0;
}
