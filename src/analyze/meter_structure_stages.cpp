/*
 * Fills the record's metre, beat-grid and structure fields from series the pipeline has already
 * computed. time_signature_stage runs the metre detector on the tracked beats, stores its label
 * and confidence, and passes the bar length out through beats_per_bar. beatgrid_stage takes that
 * length to place the downbeats, so calling it after time_signature_stage spares a second
 * detection. structure_stage copies the structure analysis of the frame series and onsets into the
 * record.
 */
#include "analyze/meter_structure_stages.hpp"

#include <algorithm>

#include "beatgrid/beatgrid.hpp"
#include "beatgrid/meter_record.hpp"
#include "structure/structure.hpp"

namespace tavren {

Result<void> time_signature_stage(const FloatMatrix& mel_db, const FloatMatrix* pitch_classes,
                                  std::span<const float> envelope, std::uint32_t sr,
                                  std::size_t n_frames, TrackAnalysis& rec,
                                  std::optional<std::size_t>& beats_per_bar) {
  // With fewer than two frames nothing is written, so beats_per_bar stays empty and beatgrid_stage
  // runs the detector itself.
  if (n_frames <= 1) return {};
  RecordMeter m = detect_record_meter(mel_db, pitch_classes, envelope, rec.beats, sr);
  rec.time_signature = std::move(m.label);
  rec.time_signature_confidence = m.confidence;
  beats_per_bar = m.beats_per_bar;
  return {};
}

void beatgrid_stage(const FloatMatrix& mel_db, const FloatMatrix* pitch_classes,
                    std::span<const float> envelope, std::uint32_t sr, TrackAnalysis& rec,
                    std::optional<std::size_t> beats_per_bar) {
  // Without a length from stage 11 the detector runs here on the same inputs.
  const std::size_t per_bar =
      beats_per_bar ? *beats_per_bar
                    : detect_record_meter(mel_db, pitch_classes, envelope, rec.beats, sr)
                          .beats_per_bar;
  rec.downbeats = detect_bar_downbeats(mel_db, pitch_classes, envelope, rec.beats, per_bar, sr);
  rec.grid_stability = grid_stability(rec.beats);
}

void structure_stage(const FrameSeries& s, const FloatMatrix& mel_db, const FloatMatrix& dct,
                     std::uint32_t sr, TrackAnalysis& rec) {
  // Analysis frames per second, given with the duration to the structure analysis.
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
