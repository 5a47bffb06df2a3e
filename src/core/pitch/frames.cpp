/*
 * Counts the frames a signal yields and serves frame t as a span starting at t * hop in
 * zero-padded coordinates. A span taken from scratch_ stays valid only until the next frame() call
 * on the same reader.
 */
#include "core/pitch/frames.hpp"

#include <algorithm>

#include "core/limits.hpp"

namespace tavren {

Result<std::size_t> frame_count(std::size_t n, std::size_t frame_length, std::size_t hop) {
  if (hop == 0) return fail(TavrenError::invalid_parameter("hop_length", "must be > 0"));
  if (frame_length == 0) return fail(TavrenError::invalid_parameter("frame_length", "must be > 0"));
  if (n < frame_length) return fail(TavrenError::insufficient_data(frame_length, n));
  // Example: n = 10, frame_length = 4 and hop = 3 give 1 + 6 / 3 = 3 frames, starting at 0, 3 and
  // 6.
  const std::size_t frames = 1 + (n - frame_length) / hop;
  if (auto ok = check_elements("frame_length", frame_length, frames); !ok)
    return fail(std::move(ok.error()));
  return frames;
}

std::span<const float> FrameReader::frame(std::size_t t) {
  const std::size_t start = t * hop_;  // in padded coordinates
  if (pad_ == 0 && y_.contiguous()) return std::span<const float>(y_.data + start, frame_length_);
  scratch_.assign(frame_length_, 0.0f);
  // Padded index p holds y[p - pad] for pad <= p < pad + n, zero elsewhere.
  const std::size_t lo = std::max(start, pad_);
  const std::size_t hi = std::min(start + frame_length_, pad_ + y_.size);
  for (std::size_t p = lo; p < hi; ++p) scratch_[p - start] = y_[p - pad_];
  return scratch_;
}

}  // namespace tavren
