// Embedding distance and similarity under a weight profile.
#include "similarity/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tavren {
namespace {

// Component groups as embed lays them out: c0, c1-5, c6-8, c9-12, chroma,
// contrast, centroid, bandwidth, rolloff, flatness, tempo, onset density,
// danceability, beat regularity, loudness, dynamic range, dissonance, chord
// changes, key sine, key cosine, mode, energy, valence.
constexpr std::array<float, EMBEDDING_DIM> DEFAULT_WEIGHTS = {
    0.4f,                                                                    // 0
    1.0f, 1.0f, 1.0f, 1.0f, 1.0f,                                            // 1-5
    0.8f, 0.8f, 0.8f,                                                        // 6-8
    0.6f, 0.6f, 0.6f, 0.6f,                                                  // 9-12
    0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f,  // 13-24
    0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f,                                      // 25-30
    1.0f, 0.8f, 0.8f, 0.8f,                                                  // 31-34
    2.0f, 1.0f, 1.0f, 0.6f,                                                  // 35-38
    0.3f, 0.6f, 0.6f, 0.6f,                                                  // 39-42
    1.0f, 1.0f, 0.5f,                                                        // 43-45
    1.0f, 0.7f,                                                              // 46-47
};

constexpr std::array<float, EMBEDDING_DIM> TIMBRE_WEIGHTS = {
    0.6f,                                                                    // 0
    2.0f, 2.0f, 2.0f, 2.0f, 2.0f,                                            // 1-5
    1.6f, 1.6f, 1.6f,                                                        // 6-8
    1.2f, 1.2f, 1.2f, 1.2f,                                                  // 9-12
    0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f,  // 13-24
    1.6f, 1.6f, 1.6f, 1.6f, 1.6f, 1.6f,                                      // 25-30
    1.2f, 1.0f, 1.0f, 1.0f,                                                  // 31-34
    0.3f, 0.4f, 0.3f, 0.3f,                                                  // 35-38
    0.1f, 0.3f, 0.6f, 0.4f,                                                  // 39-42
    0.4f, 0.4f, 0.3f,                                                        // 43-45
    0.3f, 0.2f,                                                              // 46-47
};

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// `name` between double quotes, with the escapes a JSON string literal
// needs: quote, backslash and the control characters below U+0020. Other
// bytes, UTF-8 included, are kept as they are.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

const std::array<float, EMBEDDING_DIM>& profile_weights(SimilarityProfile profile) {
  return profile == SimilarityProfile::Timbre ? TIMBRE_WEIGHTS : DEFAULT_WEIGHTS;
}

std::optional<SimilarityProfile> parse_profile(std::string_view name) {
  for (const SimilarityProfileInfo& p : SIMILARITY_PROFILES)
    if (p.name == name) return p.profile;
  return std::nullopt;
}

std::string unknown_profile_message(std::string_view name) {
  std::string valid;
  for (const SimilarityProfileInfo& p : SIMILARITY_PROFILES) {
    if (!valid.empty()) valid += ", ";
    valid += p.name;
  }
  return "unknown similarity profile " + quoted(name) + "; valid profiles: " + valid;
}

float embedding_distance(std::span<const float> a, std::span<const float> b,
                         SimilarityProfile profile) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 1.0f;
  // The profile's weights belong to the full layout; a vector of another
  // length is compared component by component with equal weights.
  const bool full = a.size() == EMBEDDING_DIM && b.size() == EMBEDDING_DIM;
  const std::array<float, EMBEDDING_DIM>& weights = profile_weights(profile);
  float sum = 0.0f, weight_sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float w = full ? weights[i] : 1.0f;
    const float d = finite_or_zero(a[i]) - finite_or_zero(b[i]);
    sum += w * d * d;  // may reach +inf for huge values: the distance is then 1
    weight_sum += w;
  }
  if (!(weight_sum > 0.0f)) return 1.0f;
  return std::sqrt(std::min(std::max(sum / weight_sum, 0.0f), 1.0f));
}

float similarity(std::span<const float> a, std::span<const float> b, SimilarityProfile profile) {
  const float s = embedding_distance(a, b, profile) / -0.38f + 1.0f;
  return std::min(std::max(s, 0.0f), 1.0f);
}

}  // namespace tavren
