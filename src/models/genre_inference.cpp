// Network inference for genre and vocalness models.
//
// Every check runs at inference too, not only at load: a model may be built
// in code, and a failed check must be an error, never a read out of bounds
// or a non-finite probability.
#include <algorithm>
#include <cmath>

#include "models/genre_model.hpp"

namespace tavren {
namespace {

TavrenError model_error(const char* text) { return TavrenError::model(text); }

// Probabilities that are finite, in [0, 1] and sum to 1 within 1e-4.
bool normalized(const std::vector<float>& p) {
  float sum = 0.0f;
  for (float v : p) {
    if (!std::isfinite(v) || v < 0.0f || v > 1.0f) return false;
    sum += v;
  }
  return std::fabs(sum - 1.0f) <= 1e-4f;
}

Result<void> softmax(std::vector<float>& y) {
  if (y.empty()) return fail(model_error("softmax requires at least one value"));
  for (float v : y)
    if (!std::isfinite(v)) return fail(model_error("softmax logits must be finite"));
  const float m = *std::max_element(y.begin(), y.end());
  float s = 0.0f;
  for (float& v : y) {
    v = std::exp(v - m);
    s += v;
  }
  if (!std::isfinite(s) || !(s > 0.0f))
    return fail(model_error("softmax normalization is not finite and positive"));
  for (float& v : y) v /= s;
  if (!normalized(y))
    return fail(model_error("softmax probabilities are not finite and normalized"));
  return {};
}

// One layer applied to x (its length already checked against the layer).
Result<std::vector<float>> apply(const Layer& layer, const std::vector<float>& x) {
  const std::size_t n = x.size();
  const std::size_t in_dim = layer.weights.empty() ? 0 : layer.weights[0].size();
  if (in_dim != n)
    return fail(TavrenError::model("inference input length " + std::to_string(n) +
                                   " does not match layer in_dim " + std::to_string(in_dim)));
  if (layer.weights.size() != layer.bias.size())
    return fail(model_error("inference layer bias/output dimensions do not match"));
  for (const std::vector<float>& row : layer.weights)
    for (float w : row)
      if (!std::isfinite(w))
        return fail(model_error("inference layer contains a non-finite parameter"));
  for (float b : layer.bias)
    if (!std::isfinite(b))
      return fail(model_error("inference layer contains a non-finite parameter"));

  std::vector<float> y(layer.weights.size());
  for (std::size_t j = 0; j < y.size(); ++j) {
    const std::vector<float>& row = layer.weights[j];
    const std::size_t m = std::min(n, row.size());
    float acc = layer.bias[j];
    for (std::size_t i = 0; i < m; ++i) acc += row[i] * x[i];
    if (!std::isfinite(acc))
      return fail(model_error("inference produced a non-finite layer output"));
    y[j] = acc;
  }

  switch (layer.activation) {
    case Activation::Relu:
      for (float& v : y) v = std::max(v, 0.0f);
      break;
    case Activation::Identity:
      break;
    case Activation::Softmax:
      if (auto r = softmax(y); !r) return fail(std::move(r.error()));
      break;
  }
  for (float v : y)
    if (!std::isfinite(v)) return fail(model_error("inference produced a non-finite activation"));
  return y;
}

}  // namespace

Result<std::vector<float>> GenreModel::try_predict_probs(std::span<const float> input) const {
  if (layers.empty() || layers[0].weights.empty() || layers[0].weights[0].empty())
    return fail(model_error("model has no usable inference layers"));
  // The input fills the first layer's width: zero-padded or truncated, with
  // non-finite values counted as 0.
  std::vector<float> x(layers[0].weights[0].size(), 0.0f);
  for (std::size_t i = 0; i < std::min(x.size(), input.size()); ++i)
    x[i] = std::isfinite(input[i]) ? input[i] : 0.0f;
  for (const Layer& layer : layers) {
    auto y = apply(layer, x);
    if (!y) return fail(std::move(y.error()));
    x = std::move(*y);
  }
  if (x.size() != labels.size())
    return fail(model_error("model probability/label dimensions do not match"));
  if (x.empty() || !normalized(x))
    return fail(model_error("model probabilities are not finite and normalized"));
  return x;
}

Result<GenrePrediction> GenreModel::try_predict(std::span<const float> input) const {
  auto probs = try_predict_probs(input);
  if (!probs) return fail(std::move(probs.error()));
  if (probs->empty()) return fail(model_error("model produced no class probabilities"));
  // The first index holding the maximum wins: only a strictly greater value
  // replaces the current best.
  std::size_t best = 0;
  for (std::size_t j = 1; j < probs->size(); ++j)
    if ((*probs)[j] > (*probs)[best]) best = j;
  return GenrePrediction{best < labels.size() ? labels[best] : "unknown", (*probs)[best]};
}

Result<float> VocalnessModel::try_predict_vocalness(std::span<const float> input) const {
  auto probs = model.try_predict_probs(input);
  if (!probs) return fail(std::move(probs.error()));
  if (vocal_index >= probs->size()) return fail(model_error("vocalness output is missing"));
  const float p = (*probs)[vocal_index];
  if (!std::isfinite(p) || p < 0.0f || p > 1.0f)
    return fail(model_error("vocalness probability must be finite and in [0,1]"));
  return p;
}

}  // namespace tavren
