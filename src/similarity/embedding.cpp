// The 48 embedding components of an analysis record.
#include "similarity/embedding.hpp"

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "analyze/record.hpp"
#include "core/text.hpp"

namespace tavren {
namespace {

// [0, 1], with NaN taken as 0.
float clamp01(float x) {
  if (!(x >= 0.0f)) return 0.0f;  // negative or NaN
  return x > 1.0f ? 1.0f : x;
}

// The value when present and finite, else `neutral`; then limited to [0, 1].
float unit_or(const std::optional<float>& v, float neutral) {
  return clamp01(v && std::isfinite(*v) ? *v : neutral);
}

// 0.5 + 0.5 tanh(x), with a non-finite argument taken as 0.
float squash(float x) { return 0.5f + 0.5f * std::tanh(std::isfinite(x) ? x : 0.0f); }

// Element i of an optional sequence, or `missing` when it has no such element.
float element(const std::optional<std::vector<float>>& v, std::size_t i, float missing) {
  return v && i < v->size() ? (*v)[i] : missing;
}

// One code point of UTF-8 text starting at `i`, which moves past it. A byte
// that does not start a well-formed sequence reads as U+FFFD (never white
// space) and is skipped alone, so malformed text still splits on the white
// space it does hold.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 1) {
    ++i;
    return b0;
  }
  constexpr char32_t kReplacement = 0xFFFD;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

// The next run of non-white-space text at or after `i` (empty at the end).
std::string_view next_token(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_unicode_space(next_code_point(s, j))) break;
    i = j;
    start = i;
  }
  std::size_t end = i;
  while (i < s.size()) {
    std::size_t j = i;
    if (is_unicode_space(next_code_point(s, j))) break;
    i = j;
    end = i;
  }
  return s.substr(start, end - start);
}

bool is_minor(std::string_view word) {
  constexpr std::string_view kMinor = "minor";
  if (word.size() != kMinor.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = word[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kMinor[k]) return false;
  }
  return true;
}

// Position on the circle of fifths of a tonic in sharp spelling, or -1.
int fifths_position(std::string_view tonic) {
  constexpr std::string_view kCircle[12] = {"C",  "G",  "D",  "A",  "E",  "B",
                                            "F#", "C#", "G#", "D#", "A#", "F"};
  for (int p = 0; p < 12; ++p)
    if (tonic == kCircle[p]) return p;
  return -1;
}

}  // namespace

float tempo_position(float bpm) {
  if (!(bpm > 0.0f) || !std::isfinite(bpm)) return 0.0f;
  // Terminates: a positive finite float reaches [60, 180) within about 150
  // doublings or 130 halvings.
  while (bpm < 60.0f) bpm *= 2.0f;
  while (bpm >= 180.0f) bpm *= 0.5f;
  return std::log2(bpm / 60.0f) / 1.5849625f;
}

float beat_regularity(std::span<const std::size_t> beats) {
  if (beats.size() < 3) return 0.0f;
  const std::size_t n = beats.size() - 1;
  double sum = 0.0;
  for (std::size_t i = 1; i < beats.size(); ++i)
    sum += static_cast<double>(beats[i] - beats[i - 1]);
  const double mean = sum / static_cast<double>(n);
  if (!(mean > 0.0)) return 0.0f;
  double squares = 0.0;
  for (std::size_t i = 1; i < beats.size(); ++i) {
    const double d = static_cast<double>(beats[i] - beats[i - 1]) - mean;
    squares += d * d;
  }
  const double sd = std::sqrt(squares / static_cast<double>(n));
  return clamp01(static_cast<float>(1.0 - sd / mean));
}

std::array<float, 3> key_components(std::string_view key) {
  std::size_t i = 0;
  const int p = fifths_position(next_token(key, i));
  if (p < 0) return {0.5f, 0.5f, 1.0f};
  // In double precision so that the quarter turns land on 0.5 and 1 exactly.
  const double theta = 2.0 * std::numbers::pi * p / 12.0;
  const float mode = is_minor(next_token(key, i)) ? 0.0f : 1.0f;
  return {static_cast<float>(0.5 + 0.5 * std::sin(theta)),
          static_cast<float>(0.5 + 0.5 * std::cos(theta)), mode};
}

Embedding embed(const TrackAnalysis& r) {
  Embedding e{};
  std::size_t c = 0;

  // Timbre: cepstral coefficients, chroma, contrast bands.
  const float mfcc0 = r.mfcc_mean && !r.mfcc_mean->empty() ? (*r.mfcc_mean)[0] : -180.0f;
  e[c++] = squash((mfcc0 + 180.0f) / 120.0f);
  for (std::size_t k = 1; k <= 12; ++k) e[c++] = squash(element(r.mfcc_mean, k, 0.0f) / 30.0f);
  for (std::size_t k = 0; k < 12; ++k) {
    const float v = element(r.chroma_mean, k, 0.0f);
    e[c++] = std::isfinite(v) ? clamp01(v) : 0.0f;  // an infinite chroma value counts as 0
  }
  for (std::size_t k = 0; k < 6; ++k)
    e[c++] = clamp01(element(r.spectral_contrast_mean, k, 0.0f) / 5.0f);

  // Spectral shape.
  e[c++] = clamp01((r.spectral_centroid_mean - 500.0f) / 4500.0f);
  e[c++] =
      r.spectral_bandwidth_mean ? clamp01((*r.spectral_bandwidth_mean - 500.0f) / 3500.0f) : 0.0f;
  e[c++] = r.spectral_rolloff_mean ? clamp01(*r.spectral_rolloff_mean / 8000.0f) : 0.0f;
  e[c++] = r.spectral_flatness_mean ? clamp01(4.0f * *r.spectral_flatness_mean) : 0.0f;

  // Rhythm.
  e[c++] = tempo_position(r.bpm);
  e[c++] = clamp01(r.onset_density / 12.0f);
  e[c++] = unit_or(r.danceability, 0.5f);
  e[c++] = beat_regularity(r.beats);

  // Loudness and harmony.
  e[c++] = clamp01((r.loudness_lufs + 40.0f) / 40.0f);
  e[c++] = clamp01(r.dynamic_range_db / 30.0f);
  e[c++] = unit_or(r.dissonance, 0.0f);
  e[c++] = r.chord_change_rate ? clamp01(*r.chord_change_rate / 4.0f) : 0.0f;
  for (float v : key_components(r.key ? std::string_view(*r.key) : std::string_view())) e[c++] = v;

  // Mood.
  e[c++] = unit_or(r.energy, 0.5f);
  e[c++] = unit_or(r.valence, 0.5f);
  return e;
}

}  // namespace tavren
