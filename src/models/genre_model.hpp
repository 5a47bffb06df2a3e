// Genre and vocalness networks: small fully connected networks read from
// JSON model files, applied to the 48-value track embedding.
//
// Model file (UTF-8 JSON, at most kMaxModelFileBytes): an object with
//   "format_version"     1
//   "embedding_version"  the embedding layout the model was trained on
//   "labels"             class names, one per network output
//   "layers"             [{"weights": [[...], ...], "bias": [...],
//                          "activation": "relu" | "identity" | "softmax"}, ...]
//   "id"                 optional text naming the model in provenance
// Row j of a layer's weights holds the weights of output j; the first layer
// reads 48 inputs, each layer's outputs feed the next, and the last layer is
// a softmax over the labels. Other members are ignored.
//
// Every failure is ModelError ("Genre model error: {}") with one reason:
// load stops at the first broken rule, inference at the first failed check,
// and nothing partial is returned. The messages are listed in
// genre_model.cpp beside the rules.
//
// Thread-safety: loading is a pure function of the file; a loaded model is
// immutable and its const methods may run on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavren {

// Model files are read whole; a larger file (or an endless device) is
// refused before it can exhaust memory. Real models are a few megabytes.
inline constexpr std::size_t kMaxModelFileBytes = std::size_t{64} << 20;

// The model file format this build reads.
inline constexpr std::uint32_t kModelFormatVersion = 1;

enum class Activation : std::uint8_t { Relu, Softmax, Identity };

// "relu", "softmax" or "identity", exactly (lower case); otherwise nothing.
std::optional<Activation> activation_from_str(std::string_view text);

struct Layer {
  std::vector<std::vector<float>> weights;  // out_dim rows of in_dim values
  std::vector<float> bias;                  // out_dim values
  Activation activation = Activation::Identity;
};

struct GenrePrediction {
  std::string label;
  float confidence = 0.0f;  // the label's probability
};

struct GenreModel {
  std::optional<std::string> id;        // written into provenance when present
  std::uint32_t embedding_version = 3;  // embedding layout the model expects
  std::vector<std::string> labels;      // one per output of the network
  std::vector<Layer> layers = {};

  // Reads and validates a model file. File errors: "could not read model
  // file {path}: {reason}" (missing file, I/O error, larger than
  // kMaxModelFileBytes, not UTF-8); "invalid model JSON: {parser message}";
  // then the validation rules in order.
  static Result<GenreModel> load(const std::string& path);
  // The same for model text already in memory (parsing and validation).
  static Result<GenreModel> from_json(std::string_view text);

  // One probability per label. `input` is the embedding: it is zero-padded
  // or truncated to the first layer's width, and non-finite values count as
  // 0. Accumulation is in single precision, from the bias, in input order.
  Result<std::vector<float>> try_predict_probs(std::span<const float> input) const;
  // The most probable label (the first one on ties) and its probability.
  Result<GenrePrediction> try_predict(std::span<const float> input) const;
};

// A two-label model used as a vocal/instrumental classifier; the
// probability of the label at `vocal_index` ("vocal") is the vocalness.
struct VocalnessModel {
  GenreModel model;
  std::size_t vocal_index = 0;

  // Applies the vocalness rules to a loaded model, each failure prefixed
  // "vocalness model: ": a non-blank id, exactly two labels, one of them
  // "vocal" ignoring ASCII case (label 0 checked first).
  static Result<VocalnessModel> from_model(GenreModel model);
  // GenreModel::load, then from_model.
  static Result<VocalnessModel> load(const std::string& path);

  // The vocal probability, in [0, 1].
  Result<float> try_predict_vocalness(std::span<const float> input) const;
};

}  // namespace tavren
