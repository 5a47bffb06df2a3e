// File loading: reader choice, time window, channel reduction, resampling.
#include "core/audio/load.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "core/audio/decode.hpp"
#include "core/audio/resample.hpp"
#include "core/audio/wav.hpp"

namespace tavren {
namespace {

bool is_wav_path(const std::string& path) { return iequals_ascii(path_extension(path), "wav"); }

// Float-to-count conversion that saturates: negative and NaN give 0, values
// beyond the range of size_t give its maximum.
std::size_t saturating_count(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(std::numeric_limits<std::size_t>::max()))
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::size_t>::max();
  return r;
}

}  // namespace

Result<DecodedAudio> read_audio(const std::string& path, ChannelMix mix) {
  if (is_wav_path(path)) return read_wav(path, mix);
  auto file = decode_file(path, false, mix);
  if (!file) return fail(std::move(file.error()));
  return std::move(file->audio);
}

Result<AudioShape> read_audio_blocks(const std::string& path, const BlockSink& sink,
                                     ChannelMix mix, DecodeReport* report) {
  if (is_wav_path(path)) return read_wav_blocks(path, sink, mix, report);
  // Blocks of 65536 frames: about 1.5 s at 44.1 kHz, small enough to keep a
  // consumer busy while the next is decoded.
  return decode_file_blocks(path, sink, 65536, mix, report);
}

Result<LoadedSignal> load_with_tags(const std::string& path, std::uint32_t sr, bool mono,
                                    bool want_tags, float offset, float duration) {
  if (sr != 0 && !plausible_rate(sr))
    return fail(TavrenError::invalid_parameter("sr", implausible_rate_text(sr)));
  // Channels are reduced while decoding: the mean (or channel 0) of a frame
  // does not depend on the window, so this equals reducing after cutting.
  const ChannelMix mix = mono ? ChannelMix::Mean : ChannelMix::First;
  DecodedAudio audio;
  std::optional<TrackTags> tags;
  if (is_wav_path(path)) {
    auto wav = read_wav(path, mix);
    if (!wav) return fail(std::move(wav.error()));
    audio = std::move(*wav);
  } else {
    auto file = decode_file(path, want_tags, mix);
    if (!file) return fail(std::move(file.error()));
    audio = std::move(file->audio);
    tags = std::move(file->tags);
  }
  invariant(audio.channels == 1, "channel reduction left more than one channel");

  const std::uint32_t rate = audio.sample_rate;
  const std::size_t frames = audio.frames();
  const float rate_f = static_cast<float>(rate);
  const std::size_t start = saturating_count(rate_f * offset);
  const std::size_t end = saturating_add(start, saturating_count(rate_f * duration));
  const std::size_t stop = (duration > 0.0f && end <= frames) ? end : frames;
  if (start >= frames) {
    const float file_seconds = rate ? static_cast<float>(frames) / rate_f : 0.0f;
    return fail(TavrenError::invalid_parameter("offset", "offset " + format_f32(offset) +
                                                             "s exceeds file duration " +
                                                             format_f32(file_seconds) + "s"));
  }

  std::vector<float>& s = audio.samples;
  if (stop < s.size()) s.resize(stop);
  if (start > 0) s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(start));

  LoadedSignal out;
  out.tags = std::move(tags);
  out.report = audio.report;
  const std::uint32_t target = sr != 0 ? sr : rate;
  out.sample_rate = target;
  if (target != rate) {
    auto resampled = resample(FloatView(s), rate, target);
    if (!resampled) return fail(std::move(resampled.error()));
    out.samples = std::move(*resampled);
  } else {
    out.samples = std::move(s);
  }
  return out;
}

Result<DecodeReport> check_decode(const std::string& path) {
  DecodeReport report;
  const BlockSink drop = [](const AudioShape&, std::span<const float>) {
    return std::optional<TavrenError>();
  };
  auto shape = read_audio_blocks(path, drop, ChannelMix::First, &report);
  if (!shape) return fail(std::move(shape.error()));
  return report;
}

Result<LoadedSignal> load(const std::string& path, std::uint32_t sr, bool mono, float offset,
                          float duration) {
  auto r = load_with_tags(path, sr, mono, false, offset, duration);
  if (r) r->tags.reset();
  return r;
}

Result<float> get_duration(const std::string& path) {
  if (is_wav_path(path)) {
    auto h = read_wav_header(path);
    if (!h) return fail(std::move(h.error()));
    if (h->channels == 0 || h->sample_rate == 0)
      return fail(TavrenError::audio_file(path + ": header has no channels or no sample rate"));
    return static_cast<float>(h->samples) / static_cast<float>(h->channels) /
           static_cast<float>(h->sample_rate);
  }
  // Channel 0 alone has the same frame count and keeps the buffer small.
  auto file = decode_file(path, false, ChannelMix::First);
  if (!file) return fail(std::move(file.error()));
  return static_cast<float>(file->audio.frames()) / static_cast<float>(file->audio.sample_rate);
}

Result<std::uint32_t> get_samplerate(const std::string& path) {
  if (is_wav_path(path)) {
    auto h = read_wav_header(path);
    if (!h) return fail(std::move(h.error()));
    return h->sample_rate;
  }
  auto file = decode_file(path, false, ChannelMix::First);
  if (!file) return fail(std::move(file.error()));
  return file->audio.sample_rate;
}

Result<std::vector<float>> to_mono(FloatView2D y) {
  if (y.rows == 0) return fail(TavrenError::shape_mismatch("at least one channel", "0 channels"));
  std::vector<float> out(y.cols, 0.0f);
  for (std::size_t r = 0; r < y.rows; ++r) {
    const FloatView row = y.row(r);
    for (std::size_t c = 0; c < y.cols; ++c) out[c] += row[c];
  }
  const float n = static_cast<float>(y.rows);
  for (float& v : out) v /= n;
  return out;
}

}  // namespace tavren
