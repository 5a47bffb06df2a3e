// Triad templates, segment averaging and chord summaries.
#include "tonal/chords.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace tavren {
namespace {

constexpr std::size_t kClasses = 12;
constexpr const char* kPitchNames[kClasses] = {"C",  "C#", "D",  "D#", "E",  "F",
                                               "F#", "G",  "G#", "A",  "A#", "B"};
constexpr float kChordHop = 512.0f;  // analysis hop, samples per frame

std::array<ChordTemplate, 24> build_templates() {
  std::array<ChordTemplate, 24> out{};
  for (std::size_t root = 0; root < kClasses; ++root) {
    ChordTemplate major{"maj", {}, root};
    ChordTemplate minor{"min", {}, root};
    for (std::size_t step : {0, 4, 7}) major.weights[(root + step) % kClasses] = 1.0f;
    for (std::size_t step : {0, 3, 7}) minor.weights[(root + step) % kClasses] = 1.0f;
    out[2 * root] = major;
    out[2 * root + 1] = minor;
  }
  return out;
}

float norm(std::span<const float, kClasses> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

Result<void> check_rows(FloatView2D profiles) {
  if (profiles.rows < kClasses)
    return fail(TavrenError::shape_mismatch(
        "hpcp with at least 12 rows", "hpcp with " + std::to_string(profiles.rows) + " rows"));
  return {};
}

// The chord of the mean profile over frames [begin, end) (begin < end).
std::string chord_of_frames(FloatView2D profiles, std::size_t begin, std::size_t end) {
  std::array<float, kClasses> mean{};
  const float count = static_cast<float>(end - begin);
  for (std::size_t c = 0; c < kClasses; ++c) {
    float sum = 0.0f;
    for (std::size_t t = begin; t < end; ++t) sum += profiles(c, t);
    mean[c] = sum / count;
  }
  const ChordMatch m = match_chord(mean);
  return format_chord(m.root, m.quality);
}

float frames_to_seconds(std::size_t frame, float sr) {
  return static_cast<float>(frame) * kChordHop / sr;
}

}  // namespace

const std::array<ChordTemplate, 24>& chord_templates() {
  static const std::array<ChordTemplate, 24> templates = build_templates();
  return templates;
}

ChordMatch match_chord(std::span<const float, 12> profile) {
  const float profile_norm = norm(profile);
  ChordMatch best{"maj", 0, 0.0f};
  if (profile_norm < 1e-10f) return best;
  best.score = -1.0f;
  for (const ChordTemplate& t : chord_templates()) {
    const float template_norm = norm(t.weights);
    if (template_norm < 1e-10f) continue;
    // Full dot product in class order, so equal sums of equal values (a
    // major and a relative minor sharing two notes) compare exactly equal.
    float dot = 0.0f;
    for (std::size_t c = 0; c < kClasses; ++c) dot += profile[c] * t.weights[c];
    const float score = dot / (profile_norm * template_norm);
    // Strictly greater: ties keep the earlier template (major first, lower
    // root first).
    if (score > best.score) best = {t.quality, t.root, score};
  }
  return best;
}

std::string format_chord(std::size_t root, std::string_view quality) {
  std::string label = kPitchNames[root % kClasses];
  if (quality == "min") label += 'm';
  return label;
}

std::vector<std::size_t> chord_boundaries(std::span<const std::size_t> beats,
                                          std::size_t n_frames) {
  std::vector<std::size_t> out;
  if (beats.empty()) return out;
  out.reserve(beats.size() + 2);
  if (beats.front() != 0) out.push_back(0);
  out.insert(out.end(), beats.begin(), beats.end());
  if (beats.back() < n_frames) out.push_back(n_frames);
  return out;
}

Result<std::vector<std::string>> chords_from_beats(FloatView2D profiles,
                                                   std::span<const std::size_t> beats) {
  std::vector<std::string> labels;
  if (beats.empty() || profiles.cols == 0) return labels;
  if (auto ok = check_rows(profiles); !ok) return fail(std::move(ok.error()));
  const std::vector<std::size_t> bounds = chord_boundaries(beats, profiles.cols);
  labels.reserve(bounds.size() - 1);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::size_t start = bounds[i];
    const std::size_t end = std::min(bounds[i + 1], profiles.cols);
    // A repeated beat, a beat out of order, or a segment past the last
    // frame holds no frames.
    labels.push_back(start < end ? chord_of_frames(profiles, start, end) : "N");
  }
  return labels;
}

Result<std::vector<std::string>> chords_from_frames(FloatView2D profiles,
                                                    std::size_t segment_frames) {
  std::vector<std::string> labels;
  if (profiles.cols == 0) return labels;
  if (auto ok = check_rows(profiles); !ok) return fail(std::move(ok.error()));
  const std::size_t h = std::max<std::size_t>(1, segment_frames);
  labels.reserve(profiles.cols / h + 1);
  for (std::size_t start = 0; start < profiles.cols; start += h)
    labels.push_back(chord_of_frames(profiles, start, std::min(profiles.cols, start + h)));
  return labels;
}

ChordSummary chord_descriptors(std::span<const std::string> labels, float duration_sec) {
  ChordSummary out;
  if (labels.empty()) return out;
  // std::map orders labels byte-wise, so the first label reaching the
  // highest count is the smallest among equals.
  std::map<std::string, std::size_t> counts;
  for (const std::string& l : labels) ++counts[l];
  std::size_t best = 0;
  for (const auto& [label, n] : counts) {
    if (n > best) {
      best = n;
      out.predominant_chord = label;
    }
  }
  out.n_unique = counts.size();
  std::size_t changes = 0;
  for (std::size_t i = 1; i < labels.size(); ++i)
    if (labels[i] != labels[i - 1]) ++changes;
  out.chord_change_rate = duration_sec > 0.0f ? static_cast<float>(changes) / duration_sec : 0.0f;
  return out;
}

std::vector<ChordEvent> chord_events_from_labels(std::span<const std::string> labels,
                                                 std::span<const std::size_t> beats,
                                                 std::size_t n_frames, float sr, float duration) {
  std::vector<ChordEvent> events;
  if (labels.empty() || beats.empty()) return events;
  const std::vector<std::size_t> bounds = chord_boundaries(beats, n_frames);
  // Labels are meant to be one per segment; a label without a boundary to
  // end on (more labels than segments) ends at `duration`.
  auto boundary_sec = [&](std::size_t i) {
    return i < bounds.size() ? frames_to_seconds(bounds[i], sr) : duration;
  };
  events.push_back({labels[0], 0.0f, boundary_sec(1)});
  for (std::size_t i = 1; i < labels.size(); ++i) {
    const float end = boundary_sec(i + 1);
    if (labels[i] == events.back().label) {
      events.back().end_sec = end;
    } else {
      events.push_back({labels[i], boundary_sec(i), end});
    }
  }
  events.back().end_sec = duration;
  return events;
}

}  // namespace tavren
