#include "core/audio/stream.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/audio/decoded.hpp"
#include "core/audio/fft_resampler.hpp"
#include "core/audio/load.hpp"
#include "core/limits.hpp"

namespace tavren {
namespace {

struct BlockGeometry {
  std::uint64_t step = 0;  // S = block_length * hop_length
  std::uint64_t span = 0;  // W = S + frame_length
};

// The step and span of a division, refused when the step is zero (the
// division would never advance) or either does not fit in 64 bits (a
// wrapped step would be small and loop nearly forever).
Result<BlockGeometry> block_geometry(std::size_t block_length, std::size_t frame_length,
                                     std::size_t hop_length) {
  if (auto ok = first_failure(
          {check_nonzero("block_length", block_length), check_nonzero("hop_length", hop_length)});
      !ok) {
    return fail(ok.error());
  }
  BlockGeometry g;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(block_length),
                             static_cast<std::uint64_t>(hop_length), &g.step)) {
    return fail(TavrenError::invalid_parameter(
        "block_length", "too large: block_length x hop_length = " + std::to_string(block_length) +
                            " x " + std::to_string(hop_length) + " does not fit in 64 bits"));
  }
  if (__builtin_add_overflow(g.step, static_cast<std::uint64_t>(frame_length), &g.span)) {
    return fail(TavrenError::invalid_parameter(
        "frame_length",
        "too large: block_length x hop_length + frame_length = " + std::to_string(g.step) + " + " +
            std::to_string(frame_length) + " does not fit in 64 bits"));
  }
  return g;
}

// Samples that the blocks of an n-sample signal hold together, saturating
// at the largest uint64. One step per block, so at most n steps.
std::uint64_t block_values(std::uint64_t n, BlockGeometry g) {
  std::uint64_t total = 0;
  for (std::uint64_t start = 0; start < n;) {
    const std::uint64_t left = n - start;
    const std::uint64_t len = std::min(g.span, left);
    if (__builtin_add_overflow(total, len, &total))
      return std::numeric_limits<std::uint64_t>::max();
    if (left <= g.step) break;
    start += g.step;
  }
  return total;
}

// The blocks of a signal of n samples must fit the size limit together: a
// span far above the step copies each sample many times.
Result<void> check_block_values(std::uint64_t n, BlockGeometry g) {
  return check_length("frame_length", block_values(n, g));
}

// Cuts blocks from a signal that arrives in pieces. Emits a block as soon as
// its whole span is there, and drops the samples that no later block needs,
// so only about one span is held beside the blocks made.
class BlockCutter {
 public:
  BlockCutter(BlockGeometry g, BlockList& out) : g_(g), out_(out) {}

  void push(std::span<const float> piece) {
    held_.insert(held_.end(), piece.begin(), piece.end());
    end_ += piece.size();
    // Invariant next_ <= end_: a full block ends at or before end_, and the
    // step is at most the span.
    while (g_.span <= end_ - next_) {
      emit(g_.span);
      next_ += g_.step;
    }
    const std::uint64_t unused = next_ - base_;
    if (unused >= (std::uint64_t{1} << 16) && unused >= held_.size() / 2) {
      const auto drop = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(unused, held_.size()));
      held_.erase(held_.begin(), held_.begin() + drop);
      base_ += static_cast<std::uint64_t>(drop);
    }
  }

  // The blocks that start before the end and are cut short by it.
  void finish() {
    while (next_ < end_) {
      const std::uint64_t left = end_ - next_;
      emit(std::min(g_.span, left));
      if (left <= g_.step) break;
      next_ += g_.step;
    }
    held_.clear();
  }

 private:
  void emit(std::uint64_t len) {
    const auto first = held_.begin() + static_cast<std::ptrdiff_t>(next_ - base_);
    out_.emplace_back(first, first + static_cast<std::ptrdiff_t>(len));
  }

  BlockGeometry g_;
  BlockList& out_;
  std::vector<float> held_;
  std::uint64_t base_ = 0;  // signal index of held_[0]
  std::uint64_t next_ = 0;  // signal index where the next block starts
  std::uint64_t end_ = 0;   // samples received
};

BlockList divide(FloatView y, BlockGeometry g) {
  BlockList blocks;
  const std::uint64_t n = y.size;
  if (n == 0) return blocks;
  blocks.reserve(static_cast<std::size_t>((n - 1) / g.step + 1));
  for (std::uint64_t start = 0;;) {
    const std::uint64_t left = n - start;
    const auto len = static_cast<std::size_t>(std::min(g.span, left));
    const FloatView from(&y[static_cast<std::size_t>(start)], len, y.stride);
    if (from.contiguous()) {
      blocks.emplace_back(from.data, from.data + len);  // one pass, no zero fill first
    } else {
      blocks.push_back(from.to_vector());
    }
    if (left <= g.step) break;
    start += g.step;
  }
  return blocks;
}

// The resampler's own description: its construction errors carry the
// "resampler init: " prefix that resample() reports, which the stream's
// message replaces by its own.
std::string description(const TavrenError& e) {
  constexpr std::string_view prefix = "resampler init: ";
  const std::string& text = e.text();
  if (text.starts_with(prefix)) return text.substr(prefix.size());
  return text;
}

}  // namespace

Result<BlockList> stream_from_signal(FloatView y, std::size_t block_length,
                                     std::size_t frame_length, std::size_t hop_length) {
  auto g = block_geometry(block_length, frame_length, hop_length);
  if (!g) return fail(std::move(g.error()));
  if (auto ok = check_block_values(y.size, *g); !ok) return fail(ok.error());
  return divide(y, *g);
}

Result<BlockList> stream_with_resample(const std::string& path, std::size_t block_length,
                                       std::size_t frame_length, std::size_t hop_length,
                                       std::uint32_t target_sr, bool mono) {
  auto g = block_geometry(block_length, frame_length, hop_length);
  if (!g) return fail(std::move(g.error()));
  // As load() refuses its sr: a rate no reader accepts would only size an
  // absurd resampling. Zero is left to the resampler, which names both rates.
  if (target_sr != 0 && !plausible_rate(target_sr))
    return fail(TavrenError::invalid_parameter("target_sr", implausible_rate_text(target_sr)));

  auto loaded = load(path, 0, mono, 0.0f, 0.0f);
  if (!loaded) return fail(std::move(loaded.error()));
  const std::vector<float>& y = loaded->samples;
  const std::uint32_t rate = loaded->sample_rate;
  if (target_sr == rate) {
    if (auto ok = check_block_values(y.size(), *g); !ok) return fail(ok.error());
    return divide(FloatView(y), *g);
  }

  auto made = FftResampler::create(rate, target_sr);
  if (!made) return fail(TavrenError::fft("stream resampler init: " + description(made.error())));
  FftResampler& r = **made;
  const std::uint64_t L = r.block_in(), M = r.block_out();

  // Every chunk of L input samples (the last one zero-padded) gives M
  // samples; the resampler's delay stays at the front.
  const std::uint64_t n = y.size();
  const std::uint64_t chunks = n == 0 ? 0 : (n - 1) / L + 1;
  std::uint64_t out_len = 0;
  if (__builtin_mul_overflow(chunks, M, &out_len))
    out_len = std::numeric_limits<std::uint64_t>::max();
  if (auto ok =
          first_failure({check_length("target_sr", out_len), check_block_values(out_len, *g)});
      !ok) {
    return fail(ok.error());
  }

  BlockList blocks;
  blocks.reserve(out_len == 0 ? 0 : static_cast<std::size_t>((out_len - 1) / g->step + 1));
  BlockCutter cutter(*g, blocks);
  std::vector<float> out(static_cast<std::size_t>(M));
  for (std::uint64_t at = 0; at < n; at += L) {
    const std::uint64_t take = std::min(L, n - at);
    if (auto ok = r.process(FloatView(y.data() + at, static_cast<std::size_t>(take)), out); !ok) {
      const char* stage = take < L ? "stream resample flush: " : "stream resample: ";
      return fail(TavrenError::fft(stage + ok.error().text()));
    }
    cutter.push(out);
  }
  cutter.finish();
  return blocks;
}

}  // namespace tavren
