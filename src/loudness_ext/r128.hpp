// Standard loudness of a multi-channel track and of an album: ITU-R BS.1770-4
// gated programme loudness, EBU Tech 3342 loudness range, the BS.1770 true
// peak and the ReplayGain 2.0 track and album gain.
//
// Units: loudness in LUFS, loudness range in LU, sample peak in dBFS, true
// peak in dBTP (of the four-times oversampled signal), gain in dB; durations
// in seconds. Sample rates are Hz; counts are frames (samples per channel)
// unless a name says otherwise.
//
// Measurement of one track, every channel at the track's own rate:
// - K-weighting in double precision: the high shelf (+4 dB above about
//   1.7 kHz), then the RLB high pass (about 38 Hz) with the numerator
//   1, -2, 1 of BS.1770 (so a full-scale 1 kHz sine in one front channel
//   reads -3.01 LUFS).
// - Gating blocks of round(0.4 sr) samples every round(0.1 sr) samples (75 %
//   overlap), whole blocks only. Block loudness -0.691 + 10 log10(sum_i G_i
//   z_i), z_i the mean square of channel i over the block, G_i its weight.
// - Integrated loudness: blocks above the absolute gate (-70 LUFS), then
//   those above the relative gate 10 LU below the loudness of their power
//   mean; the loudness of the power mean of what remains.
// - Loudness range: short-term loudness of round(3 sr)-sample windows every
//   round(0.1 sr) samples (whole windows), absolute gate -70 LUFS, relative
//   gate 20 LU below the power mean of the absolutely gated values, then the
//   95th minus the 10th percentile of the rest. Percentiles interpolate
//   linearly between the sorted values (position q (n - 1)), well within
//   Tech 3342's tolerance. Fewer than two values give 0.
// - Sample peak: the largest finite |x| of any channel. True peak: per
//   channel, the largest magnitude of the samples and of the values
//   interpolated between them four times oversampled (true_peak_interior of
//   loudness.hpp), the edge samples repeated beyond the ends; the largest of
//   the channels and never below the sample peak.
//
// Floors and absent values. -70 stands for silence in LUFS, dBFS and dBTP
// (it is the absolute gate, so it plays the standard's minus infinity):
// integrated loudness is -70 when no block passes the absolute gate (silence,
// or a track shorter than 400 ms); a peak of exact silence, or below -70 dB,
// reads -70. The replay gain (-18 LUFS reference: -18 - integrated) is
// absent exactly when no block passes the absolute gate: silence has no gain
// to suggest. No field is ever NaN or infinite: non-finite samples never
// count towards a peak, and a block or window whose energy is not finite (a
// NaN or infinity reached the filter) counts as silence.
//
// Speed and memory: every channel is filtered once. A channel is cut into
// segments of about 4 s (at the first cell edge from each multiple of 4 s on,
// so the cuts never depend on the length), filtered side by side (eight in
// one loop, so their recurrences overlap, and the loops on the worker pool);
// each segment starts from rest 250 ms early, about 60 time constants of the
// slowest pole (4.2 ms), so its state matches one sequential pass to double
// rounding. The same pass reads each sample once for the filter and for the
// largest sample of every 16-sample block; the interpolation then runs only
// on blocks that could beat a peak already measured (no interpolated value
// exceeds 1.75 times the largest sample it is made from), which leaves the
// result exact: in music most blocks are skipped. On x86-64 processors with
// AVX2 the filter and the interpolation run in wider kernels chosen at run
// time, with bit-identical results (see use_wide_loudness_kernels). Channels
// of weight 0 (LFE) are not filtered; only their peaks are measured. Cells and peaks are
// gathered by position: results never depend on the schedule, and a track
// measured block by block (R128Meter) gives exactly what r128_measure gives
// on the whole signal, whatever the block sizes. A file is measured while it
// decodes, holding only the few segments still to be measured.
//
// Thread-safety: every function is reentrant; inputs are only read. One
// R128Meter is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

// At most this many channels (5.1) are measured.
inline constexpr std::uint32_t R128_MAX_CHANNELS = 6;
// The lowest sample rate measured, in Hz.
inline constexpr std::uint32_t R128_MIN_RATE = 8000;
// The value standing for silence, in LUFS, dBFS and dBTP.
inline constexpr float R128_FLOOR = -70.0f;
// The ReplayGain 2.0 reference loudness, LUFS.
inline constexpr float REPLAYGAIN_REFERENCE_LUFS = -18.0f;

struct R128Measurement {
  float integrated_lufs = R128_FLOOR;
  float loudness_range_lu = 0.0f;
  float true_peak_dbtp = R128_FLOOR;
  float sample_peak_dbfs = R128_FLOOR;
  // -18 - integrated_lufs, dB; absent when no block passed the absolute gate.
  std::optional<float> replaygain_db;
  // The linear true peak (never below the sample peak): ReplayGain's peak.
  float replaygain_peak = 0.0f;
  // Of the track; for an album, the tracks' common value, or 0 when they
  // differ.
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  // frames / sample_rate; for an album, the sum over its tracks.
  float duration_sec = 0.0f;

  // What an album needs from its tracks. Weighted mean squares
  // (sum_i G_i z_i) of every gating block and of every short-term window in
  // time order; non-finite energies are stored as 0. Linear peaks.
  std::vector<double> block_energies;
  std::vector<double> short_term_energies;
  float sample_peak = 0.0f;
  float true_peak = 0.0f;
};

// BS.1770-4 channel weights G_i for `channels` channels. `channel_mask` is a
// WAVE_FORMAT_EXTENSIBLE / FFmpeg speaker mask (bit 0 front left, 1 front
// right, 2 front centre, 3 LFE, 4 back left, 5 back right, 6/7 front
// left/right of centre, 8 back centre, 9/10 side left/right, 35 LFE2, ...),
// the channels stored in ascending bit order, or 0 when the file does not
// say. With a mask: front speakers 1.0, LFE and LFE2 0.0, back, back-centre
// and side surrounds 1.41 (+1.5 dB), any other position 1.0. A mask whose
// number of speakers differs from `channels` is ignored. Without a mask, by
// index in the ITU/SMPTE order: 0 L, 1 R, 2 C (1.0 each); with exactly six
// channels 3 is the LFE (0.0) and 4, 5 the surrounds (1.41); with four or
// five channels there is no LFE and 3, 4 are the surrounds (1.41), so five
// channels read L R C Ls Rs. Mono weighs 1.0 (no dual-mono boost).
// Errors: UnsupportedFormat for 0 or more than R128_MAX_CHANNELS channels,
// "8 channels: standard loudness is measured for up to 6 channels (5.1)".
Result<std::vector<double>> r128_channel_weights(std::uint32_t channels,
                                                 std::uint64_t channel_mask);

// Measures one track given one view per channel (all of the same length, in
// frames; any strides) at `sr` Hz, with one weight per channel.
// Errors: UnsupportedFormat for 0 or more than R128_MAX_CHANNELS channels;
// InvalidParameter `sr` below R128_MIN_RATE (0 included) or above 768000 Hz
// (MAX_SAMPLE_RATE); ShapeMismatch when
// the weights do not match the channels or the channels differ in length;
// InvalidParameter `weights` for a negative or non-finite weight.
Result<R128Measurement> r128_measure(std::span<const FloatView> channels, std::uint32_t sr,
                                     std::span<const double> weights);

// The same over interleaved samples: frames * channels floats, frame after
// frame. Errors: those of r128_measure; ShapeMismatch when the sample count
// is not a multiple of `channels`.
Result<R128Measurement> r128_measure_interleaved(std::span<const float> samples,
                                                 std::uint32_t channels, std::uint32_t sr,
                                                 std::span<const double> weights);

// Who hands a meter's finished segments to the worker pool: push() itself
// (Push), or dispatch() and finish() (Dispatch), for a decoder on a thread of
// its own whose blocks are pushed as they come while the measuring thread,
// the one whose pool arena the meter's tasks belong to, makes the works.
enum class R128Handoff { Push, Dispatch };

// One track measured from interleaved frames handed over block by block (a
// decoder's output), in bounded memory: while blocks arrive, finished
// segments go to the worker pool, and only the samples that unfinished work
// still needs are kept (a few seconds per channel and lane, never the
// track), plus the energy of every cell. The result is exactly
// r128_measure's on the concatenated frames, whatever the block sizes.
// push() and finish() come from one thread (with R128Handoff::Dispatch,
// push() from one thread and dispatch() and finish() from another, finish()
// after the last push()); the meter's own tasks run on the pool and never
// wait on a lock. Destroying an unfinished meter waits for its tasks and
// drops the measurement.
class R128Meter {
 public:
  // `weights`: one per channel. Errors: those of r128_measure for the
  // channel count, the rate and the weights.
  static Result<R128Meter> create(std::uint32_t channels, std::uint32_t sr,
                                  std::span<const double> weights,
                                  R128Handoff handoff = R128Handoff::Push);

  R128Meter(R128Meter&&) noexcept;
  R128Meter& operator=(R128Meter&&) noexcept;
  ~R128Meter();

  // The next frames: channels * frames floats, frame after frame, any
  // number of frames (0 included). A partial frame, or a push after
  // finish(), is an InternalError.
  void push(std::span<const float> interleaved);

  // With R128Handoff::Dispatch: hands the segments pushed so far to the pool
  // (measuring some here when the pool is behind). Safe while another thread
  // pushes; a no-op with Push.
  void dispatch();

  // Measures what is left and returns the measurement of every frame pushed.
  // Once only (an InternalError after that).
  R128Measurement finish();

  // The most samples (all channels counted) the meter held at once: bounded
  // by about 40 segments of one channel, however long the track.
  std::size_t peak_held_samples() const;

 private:
  struct Impl;
  explicit R128Meter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Measures a file while it decodes (read_audio_blocks, every channel at the
// file's own rate), weighted by its speaker mask; memory stays bounded
// however long the file. Errors: the readers' errors (a failure after some
// blocks were measured drops the measurement); UnsupportedFormat
// "{path}: 8 channels: ..." for too many channels and InvalidParameter `sr`
// "{path}: sample rate must be at least 8000 Hz, got N", both before
// anything is measured.
Result<R128Measurement> r128_measure_file(const std::string& path);

// The album of `tracks`: integrated loudness over all their gating blocks
// pooled (both gates applied to the pooled set), loudness range over all
// their short-term values pooled, peaks the largest of the tracks, replay
// gain from the album loudness (absent when no pooled block passes the
// absolute gate), duration the sum. The pooled energies are kept, so an
// album can itself be pooled. No tracks: the silent measurement.
R128Measurement r128_album(std::span<const R128Measurement> tracks);

}  // namespace tavren
