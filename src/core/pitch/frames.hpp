// Frame access for the YIN trackers without building a frame matrix.
//
// frame_count(n, frame_length, hop): the number of frames frame() would make
//   of n samples, with frame()'s errors (hop_length 0, frame_length 0,
//   InsufficientData, too many values), so the trackers fail exactly as
//   framing would while reading each frame straight from the signal.
// FrameReader: frame t of y (optionally padded with `pad` zeros on both
//   sides) as a contiguous span; contiguous unpadded input is read in place,
//   anything else is copied into the reader's own scratch. One reader per
//   thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

Result<std::size_t> frame_count(std::size_t n, std::size_t frame_length, std::size_t hop);

class FrameReader {
 public:
  FrameReader(FloatView y, std::size_t frame_length, std::size_t hop, std::size_t pad)
      : y_(y), frame_length_(frame_length), hop_(hop), pad_(pad) {}

  std::span<const float> frame(std::size_t t);

 private:
  FloatView y_;
  std::size_t frame_length_, hop_, pad_;
  std::vector<float> scratch_;
};

}  // namespace tavren
