#include "beat/tempo.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "beat/beat.hpp"
#include "core/fft/fft.hpp"
#include "core/fft/window.hpp"
#include "core/limits.hpp"

namespace tavren {
namespace {

constexpr std::size_t kMaxWindow = 384;  // about 8.9 s of envelope at 22050 / 512
constexpr float kMinTempo = 30.0f;
constexpr float kHann[] = {0.5f, 0.5f};

}  // namespace

Result<float> tempo(std::optional<FloatView> y, std::optional<FloatView> onset_envelope,
                    std::uint32_t sr, std::size_t hop_length, float start_bpm, float max_tempo) {
  // fpm = sr / hop * 60 divides every lag; start_bpm centres the prior and
  // is also the fallback result; max_tempo bounds the lags searched.
  if (auto ok = first_failure(
          {check_nonzero("sr", sr), check_positive_size("hop_length", hop_length),
           check_positive("start_bpm", start_bpm), check_positive("max_tempo", max_tempo)});
      !ok)
    return fail(std::move(ok.error()));
  auto source = rhythm_envelope(y, onset_envelope, sr, hop_length, "provide y or onset_envelope");
  if (!source) return fail(std::move(source.error()));
  std::vector<float> env = std::move(*source);
  const std::size_t n = env.size();
  if (n < 4) return start_bpm;

  // Mean of the per-window autocorrelations, each scaled to its own peak so
  // that loud passages do not outvote quiet ones. The windows slide by one
  // frame; the FFT buffers are reused across them (the same transform pair
  // and 1/len scaling as autocorrelate(), without its per-call buffers).
  const std::size_t width = std::min(n, kMaxWindow);
  const std::vector<float> window = general_cosine(width, kHann, true);
  const std::size_t len = std::bit_ceil(2 * width);
  const float scale = 1.0f / static_cast<float>(len);
  std::vector<float> buf(len);
  std::vector<cf32> spectrum(len / 2 + 1);
  std::vector<double> mean(width, 0.0);
  const std::size_t n_windows = n - width + 1;
  for (std::size_t j = 0; j < n_windows; ++j) {
    for (std::size_t i = 0; i < width; ++i) buf[i] = env[j + i] * window[i];
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(width), buf.end(), 0.0f);
    if (auto r = rfft(buf, spectrum); !r) return fail(std::move(r.error()));
    for (cf32& c : spectrum) c = cf32(c.real() * c.real() + c.imag() * c.imag(), 0.0f);
    if (auto r = irfft(spectrum, buf); !r) return fail(std::move(r.error()));
    float peak = 1e-10f;
    for (std::size_t k = 0; k < width; ++k) {
      buf[k] = (buf[k] * scale) * scale;
      if (buf[k] > peak) peak = buf[k];
    }
    for (std::size_t k = 0; k < width; ++k) mean[k] += buf[k] / peak;
  }

  const float fpm = static_cast<float>(sr) / static_cast<float>(hop_length) * 60.0f;
  const float log_start = std::log2(start_bpm);
  float best_score = -std::numeric_limits<float>::infinity();
  float best_bpm = start_bpm;
  for (std::size_t h = 1; h < width; ++h) {
    const float bpm = fpm / static_cast<float>(h);
    if (!(bpm >= kMinTempo && bpm <= max_tempo)) continue;
    const float dev = std::log2(bpm) - log_start;
    const float m = static_cast<float>(mean[h] / static_cast<double>(n_windows));
    const float score = m * (std::exp(-0.5f * dev * dev) + 1.0f);
    if (score > best_score) {  // strict: the smallest lag wins ties
      best_score = score;
      best_bpm = bpm;
    }
  }
  return best_bpm;
}

}  // namespace tavren
