#include "analyze/meter_structure_stages.hpp"

#include <algorithm>
#include <charconv>

#include "beatgrid/beatgrid.hpp"
#include "beatgrid/meter.hpp"
#include "core/text.hpp"
#include "structure/structure.hpp"

namespace tavren {

Result<void> time_signature_stage(std::span<const float> envelope, std::uint32_t sr,
                                  std::size_t n_frames, TrackAnalysis& rec) {
  if (n_frames <= 1) return {};
  // The window never exceeds the envelope, so the length check cannot fail.
  const std::size_t window = std::min<std::size_t>(envelope.size(), 384);
  auto m = metrogram(std::nullopt, FloatView(envelope.data(), envelope.size()), sr, kAnalysisHop,
                     window);
  if (!m) return fail(std::move(m.error()));
  TimeSignature ts = detect_time_signature(m->view());
  rec.time_signature = std::move(ts.label);
  rec.time_signature_confidence = ts.confidence;
  return {};
}

std::optional<std::size_t> beats_per_bar(std::string_view text) {
  std::string_view head = text.substr(0, text.find('/'));
  while (!head.empty() && is_unicode_space(static_cast<unsigned char>(head.front())))
    head.remove_prefix(1);
  while (!head.empty() && is_unicode_space(static_cast<unsigned char>(head.back())))
    head.remove_suffix(1);
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  if (head.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), value);
  if (ec != std::errc() || end != head.data() + head.size() || value < 2) return std::nullopt;
  return value;
}

void beatgrid_stage(std::span<const float> envelope, std::uint32_t sr, TrackAnalysis& rec) {
  const std::size_t per_bar =
      rec.time_signature ? beats_per_bar(*rec.time_signature).value_or(4) : 4;
  rec.grid_offset_sec = rec.beats.empty()
                            ? 0.0f
                            : static_cast<float>(rec.beats.front()) *
                                  static_cast<float>(kAnalysisHop) / static_cast<float>(sr);
  rec.downbeats = detect_downbeats(rec.beats, envelope, per_bar);
  rec.grid_stability = grid_stability(rec.beats);
}

void structure_stage(const FrameSeries& s, const FloatMatrix& mel_db, const FloatMatrix& dct,
                     std::uint32_t sr, TrackAnalysis& rec) {
  const float fps = static_cast<float>(sr) / static_cast<float>(kAnalysisHop);
  StructureResult r = analyze_structure(s.rms, s.centroid, s.bandwidth, mel_db, dct,
                                        rec.onset_frames, fps, rec.duration_sec);
  rec.segments = std::move(r.segments);
  rec.energy_curve = std::move(r.energy_curve);
  rec.energy_curve_hop_sec = r.energy_curve_hop_sec;
  rec.intro_end_sec = r.intro_end_sec;
  rec.outro_start_sec = r.outro_start_sec;
  rec.energy_level = r.energy_level;
}

}  // namespace tavren
