#include "tonal/key.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavren {
namespace {

constexpr std::size_t N_CLASSES = 12;

// Below every real correlation (those lie in [-1, 1]): the starting point of
// the running best and second best, and the stand-in for a NaN correlation.
constexpr float NO_CORRELATION = -2.0f;

// The 24 keys in trial order: even index = major, odd index = minor, tonic =
// index / 2. Trial order decides ties, so both detect_key and the candidates
// walk it the same way.
struct KeyTrial {
  std::size_t tonic;
  bool major;
};

constexpr KeyTrial trial(std::size_t i) { return {i / 2, i % 2 == 0}; }

float correlation_of(std::span<const float> profile, KeyTrial k) {
  return pearson_correlation(
      profile, k.major ? std::span<const float, 12>(MAJOR_KEY_PROFILE)
                       : std::span<const float, 12>(MINOR_KEY_PROFILE),
      k.tonic);
}

const char* mode_text(bool major) { return major ? "major" : "minor"; }

// Pitch class of a tonic spelling, or -1 when it is not one we accept: the
// seven letters, their sharps and flats on the black keys, and the four
// enharmonic white-key spellings. Case matters.
int pitch_class_of(std::string_view name) {
  static constexpr std::pair<std::string_view, int> SPELLINGS[] = {
      {"C", 0},  {"D", 2},  {"E", 4},  {"F", 5},  {"G", 7},   {"A", 9},   {"B", 11},
      {"B#", 0}, {"C#", 1}, {"Db", 1}, {"D#", 3}, {"Eb", 3},  {"Fb", 4},  {"E#", 5},
      {"F#", 6}, {"Gb", 6}, {"G#", 8}, {"Ab", 8}, {"A#", 10}, {"Bb", 10}, {"Cb", 11}};
  for (const auto& [spelling, pc] : SPELLINGS)
    if (spelling == name) return pc;
  return -1;
}

}  // namespace

float pearson_correlation(std::span<const float> x, std::span<const float, 12> y,
                          std::size_t shift) {
  if (x.size() != N_CLASSES) return 0.0f;
  shift %= N_CLASSES;
  double r[N_CLASSES];
  double r_mean = 0.0;
  double y_mean = 0.0;
  for (std::size_t i = 0; i < N_CLASSES; ++i) {
    r[i] = x[(i + shift) % N_CLASSES];
    r_mean += r[i];
    y_mean += y[i];
  }
  r_mean /= N_CLASSES;
  y_mean /= N_CLASSES;
  double cross = 0.0;
  double r_var = 0.0;
  double y_var = 0.0;
  for (std::size_t i = 0; i < N_CLASSES; ++i) {
    const double dr = r[i] - r_mean;
    const double dy = y[i] - y_mean;
    cross += dr * dy;
    r_var += dr * dr;
    y_var += dy * dy;
  }
  // Double precision keeps the product of the two variances finite for any
  // finite float profile, so D > 0 is the only guard needed.
  const double d = r_var * y_var;
  if (!(d > 0.0)) return 0.0f;
  return static_cast<float>(cross / std::sqrt(d));
}

KeyEstimate detect_key(std::span<const float> profile) {
  if (profile.size() != N_CLASSES) return {"C", "major", 0.0f};

  // Running best and second best over the 24 trials; a strictly greater
  // correlation is needed to take the lead, so ties keep the earlier key.
  // The comparisons are written so that a NaN correlation never wins and
  // never becomes the second best.
  float best = correlation_of(profile, trial(0));
  if (!(best >= NO_CORRELATION)) best = NO_CORRELATION;
  float second = NO_CORRELATION;
  KeyTrial best_key = trial(0);
  for (std::size_t i = 1; i < 2 * N_CLASSES; ++i) {
    const KeyTrial k = trial(i);
    const float v = correlation_of(profile, k);
    if (best < v) {
      second = best;
      best = v;
      best_key = k;
    } else if (second < v) {
      second = v;
    }
  }

  float confidence = 0.0f;
  if (best > -1.0f) {
    confidence = (best - second) / std::max(std::fabs(best), 0.001f);
    confidence = std::clamp(confidence, 0.0f, 1.0f);
  }
  return {std::string(KEY_PITCH_NAMES[best_key.tonic]), mode_text(best_key.major), confidence};
}

std::vector<KeyCandidate> detect_key_candidates(std::span<const float> profile) {
  if (profile.size() != N_CLASSES) return {};

  struct Scored {
    KeyTrial key;
    float correlation;
  };
  std::vector<Scored> all;
  all.reserve(2 * N_CLASSES);
  for (std::size_t i = 0; i < 2 * N_CLASSES; ++i) {
    const KeyTrial k = trial(i);
    float v = correlation_of(profile, k);
    // A NaN would break the ordering of the sort; rank it below every real
    // correlation instead.
    if (std::isnan(v)) v = NO_CORRELATION;
    all.push_back({k, v});
  }
  std::stable_sort(all.begin(), all.end(), [](const Scored& a, const Scored& b) {
    return a.correlation > b.correlation;
  });

  std::vector<KeyCandidate> out;
  out.reserve(3);
  for (std::size_t i = 0; i < 3; ++i) {
    const Scored& s = all[i];
    const std::string_view tonic = KEY_PITCH_NAMES[s.key.tonic];
    const char* mode = mode_text(s.key.major);
    KeyCandidate c;
    c.key = std::string(tonic) + " " + mode;
    c.camelot = camelot(tonic, mode).value_or("?");
    c.score = std::clamp(s.correlation, 0.0f, 1.0f);
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> camelot(std::string_view tonic, std::string_view mode) {
  // Wheel numbers by pitch class; a key and its relative minor (three
  // semitones down) share a number, and each step round the wheel is a fifth.
  static constexpr int MAJOR_NUMBER[N_CLASSES] = {8, 3, 10, 5, 12, 7, 2, 9, 4, 11, 6, 1};
  static constexpr int MINOR_NUMBER[N_CLASSES] = {5, 12, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10};
  const int pc = pitch_class_of(tonic);
  if (pc < 0) return std::nullopt;
  if (mode == "maj" || mode == "major") return std::to_string(MAJOR_NUMBER[pc]) + "B";
  if (mode == "min" || mode == "minor") return std::to_string(MINOR_NUMBER[pc]) + "A";
  return std::nullopt;
}

}  // namespace tavren
