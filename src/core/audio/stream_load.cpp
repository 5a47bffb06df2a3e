#include "core/audio/stream_load.hpp"

#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "core/audio/load.hpp"
#include "core/audio/resample.hpp"
#include "core/block_cache.hpp"

namespace tavren {

StreamingLoad::StreamingLoad(const std::string& path, std::uint32_t sr, BlockSink observe)
    : requested_(sr), observe_(std::move(observe)), thread_([this, path] { run(path); }) {}

StreamingLoad::~StreamingLoad() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  thread_.join();
}

void StreamingLoad::run(const std::string& path) {
  std::unique_ptr<StreamResampler> resampler;
  std::vector<float> out, mono;
  auto sink = [&](const AudioShape& shape,
                  std::span<const float> block) -> std::optional<TavrenError> {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return TavrenError::invalid_audio("loading stopped");
    }
    if (observe_) {
      // The observer gets the channels; the mono reduction is the readers'
      // own (the float sum of a frame's samples in channel order, / C), so
      // the samples are the same either way.
      if (auto e = observe_(shape, block)) return e;
      if (shape.channels > 1) {
        const std::size_t c = shape.channels, n = block.size() / c;
        const float count = static_cast<float>(c);
        mono.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          const float* frame = block.data() + i * c;
          float sum = frame[0];
          for (std::size_t k = 1; k < c; ++k) sum += frame[k];
          mono[i] = sum / count;
        }
        block = mono;
      }
    }
    const std::uint32_t target = requested_ != 0 ? requested_ : shape.sample_rate;
    if (!resampler && target != shape.sample_rate) {
      auto made = StreamResampler::create(shape.sample_rate, target);
      if (!made) return std::move(made.error());
      resampler = std::move(*made);
    }
    if (rate_.load(std::memory_order_relaxed) == 0 && shape.expected_frames > 0 &&
        shape.sample_rate > 0) {
      // The declared length at the output rate, rounded up.
      const long double at_target =
          static_cast<long double>(shape.expected_frames) * target / shape.sample_rate;
      if (at_target < static_cast<long double>(std::numeric_limits<std::size_t>::max() / 8))
        expected_.store(static_cast<std::size_t>(at_target) + 1, std::memory_order_release);
    }
    rate_.store(target, std::memory_order_release);
    std::span<const float> made = block;  // mono: the readers reduce the channels
    if (resampler) {
      out.clear();
      if (auto r = resampler->push(FloatView(block.data(), block.size()), out); !r)
        return std::move(r.error());
      made = out;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (resampler && pending_.empty())
      pending_.swap(out);  // hands the resampled block over without a copy
    else
      pending_.insert(pending_.end(), made.begin(), made.end());
    ready_.notify_one();
    return std::nullopt;
  };

  std::optional<TavrenError> error;
  DecodeReport report;
  try {
    auto shape = read_audio_blocks(path, sink,
                                   observe_ ? ChannelMix::Interleaved : ChannelMix::Mean, &report);
    if (!shape) {
      error = std::move(shape.error());
    } else if (resampler) {
      out.clear();
      if (auto r = resampler->finish(out); !r) error = std::move(r.error());
    }
  } catch (const std::bad_alloc&) {
    error = TavrenError::decode(path + ": out of memory");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  report_ = report;
  if (error)
    error_ = std::move(error);
  else if (resampler)
    pending_.insert(pending_.end(), out.begin(), out.end());
  done_ = true;
  ended_.store(true, std::memory_order_release);
  ready_.notify_one();
}

std::size_t StreamingLoad::reserve_expected(std::vector<float>& out, std::size_t extra) {
  if (reserved_) return 0;
  const std::size_t expected = expected_samples();
  if (expected == 0) return 0;
  reserved_ = true;
  try {
    out.reserve(expected + expected / 64 + extra);
    block_cache::advise_huge_pages(out.data(), out.capacity() * sizeof(float));
  } catch (const std::exception&) {
    // Only a hint: the buffer grows as samples arrive.
  }
  return expected;
}

bool StreamingLoad::wait_append(std::vector<float>& out) {
  bool done = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return done_ || !pending_.empty(); });
    // The samples are taken out under the lock and copied after it, so the
    // decoding thread is not held up by the copy.
    taken_.clear();
    taken_.swap(pending_);
    done = done_;
  }
  out.insert(out.end(), taken_.begin(), taken_.end());
  return done;
}

}  // namespace tavren
