#include "perceptual/perceptual.hpp"

#include <algorithm>
#include <cmath>

namespace tavren {
namespace {

// min(max(x, 0), 1); a NaN stays NaN (the first comparison keeps it).
float clamp01(float x) { return std::min(std::max(x, 0.0f), 1.0f); }

// A key counts as decided when it exists and its confidence reaches the floor.
bool decided(const KeyEstimate& key) { return key.confidence >= KEY_CONFIDENCE_FLOOR; }

}  // namespace

float energy(float rms_mean, float centroid, float onset_density, float bandwidth) {
  const float z = 0.35f * clamp01(2.0f * rms_mean) +
                  0.25f * clamp01((centroid - 500.0f) / 4500.0f) +
                  0.25f * std::min(onset_density / 10.0f, 1.0f) +
                  0.15f * clamp01((bandwidth - 500.0f) / 3500.0f) - 0.45f;
  // The onset term has no lower clamp, so a negative onset rate could push z
  // far down; e^(-4z) then overflows to infinity and the score correctly
  // tends to 0 rather than turning into NaN.
  return 1.0f / (1.0f + std::exp(-4.0f * z));
}

float danceability_heuristic(std::span<const std::size_t> beats, float bpm, float onset_density) {
  // Regularity: how evenly the beats are spaced. The sums run in double so
  // that squared intervals of absurdly large frame indices cannot overflow.
  float regularity = 0.0f;
  if (beats.size() >= 3) {
    const std::size_t n = beats.size() - 1;  // number of intervals
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      sum += static_cast<double>(static_cast<float>(beats[i + 1]) - static_cast<float>(beats[i]));
    const double mean = sum / static_cast<double>(n);
    if (mean > 0.0) {
      double sq = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d =
            static_cast<double>(static_cast<float>(beats[i + 1]) - static_cast<float>(beats[i]));
        sq += (d - mean) * (d - mean);
      }
      const double cv = std::min(std::sqrt(sq / static_cast<double>(n)) / mean, 1.0);
      regularity = static_cast<float>(0.4 * (1.0 - cv));
    }
  }
  // Tempo fit peaks at 120 BPM (30 BPM spread); onset fit at 4 per second.
  const float t = (bpm - 120.0f) / 30.0f;
  const float tempo_fit = std::exp(-0.5f * t * t);
  const float g = (onset_density - 4.0f) * 0.5f;
  const float density_fit = std::exp(-0.5f * g * g);
  const float x = 0.25f * density_fit + 0.35f * tempo_fit + regularity - 0.804f;
  return std::min(1.0f / (1.0f + std::exp(-12.3f * x)), 1.0f);
}

float valence(const KeyEstimate& key, float centroid, float bpm) {
  float mode_term = 0.225f;
  if (decided(key)) mode_term = key.mode == "major" ? 0.315f : 0.135f;
  return mode_term + 0.25f * clamp01((centroid - 1000.0f) / 3000.0f) +
         0.3f * clamp01((bpm - 60.0f) / 120.0f);
}

float acousticness(float flatness, float rolloff, float centroid, float onset_density) {
  return clamp01(0.3f * (1.0f - clamp01(16.0f * flatness)) +
                 0.3f * (1.0f - clamp01((rolloff - 1800.0f) / 4000.0f)) +
                 0.2f * (1.0f - clamp01((centroid - 1050.0f) / 2300.0f)) +
                 0.2f * (1.0f - std::min(onset_density / 5.2f, 1.0f)));
}

MoodScores mood_scores(const MoodInputs& in) {
  const float e = energy(in.rms_mean, in.centroid, in.onset_density, in.bandwidth);
  const float d = danceability_heuristic(in.beats, in.bpm, in.onset_density);
  const float tempo = clamp01((in.bpm - 60.0f) / 120.0f);
  const float activity = clamp01(in.onset_density / 8.0f);
  const float brightness = clamp01((in.centroid - 1000.0f) / 3000.0f);
  const float steadiness = clamp01(1.0f - in.dynamic_range_db / 20.0f);
  const float harshness = in.dissonance ? 0.2f * clamp01(*in.dissonance) : 0.0f;

  // Key terms: a major key leans happy, any other decided mode leans sad and
  // aggressive; an undecided key sits halfway.
  float h = 0.175f;
  float a = 0.5f;
  float s = 0.5f;
  if (in.key && decided(*in.key)) {
    const bool major = in.key->mode == "major";
    h = major ? 0.35f : 0.0f;
    a = major ? 0.0f : 1.0f;
    s = a;
  }

  MoodScores m;
  m.happy = clamp01(h + 0.25f * tempo + 0.2f * brightness + 0.2f * d);
  m.aggressive = clamp01(0.35f * e + 0.3f * activity + harshness + 0.15f * a);
  m.relaxed = clamp01(0.3f * (1.0f - e) + 0.25f * (1.0f - tempo) + 0.25f * (1.0f - activity) +
                      0.2f * steadiness);
  m.sad = clamp01(0.25f * (1.0f - tempo) + 0.35f * s + 0.2f * (1.0f - brightness) +
                  0.2f * (1.0f - e));
  return m;
}

std::optional<float> vocalness_heuristic(std::span<const float> contrast, float flatness,
                                         float rms_mean, ContrastKind kind) {
  if (contrast.size() < 5) return std::nullopt;
  if (rms_mean < 1e-5f) return 0.0f;
  // Summed in double: three large finite contrasts must not overflow to an
  // infinity (or to infinity minus infinity).
  const double band_sum = static_cast<double>(contrast[2]) + contrast[3] + contrast[4];
  const float a =
      kind == ContrastKind::FullRange
          ? clamp01(static_cast<float>((band_sum / -3.0 + 2.05) / 0.6999999))
          : clamp01(static_cast<float>((band_sum / -3.0 + 1.79) / 0.36));
  const float b = clamp01((flatness - 0.02f) / 0.05f);
  return std::min(a + 0.15f * b, 1.0f);
}

float instrumentalness(float vocalness) { return clamp01(1.0f - vocalness); }

}  // namespace tavren
