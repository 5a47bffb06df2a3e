#include "core/audio/stream_load.hpp"

#include <memory>
#include <span>

#include "core/audio/load.hpp"
#include "core/audio/resample.hpp"

namespace tavren {

StreamingLoad::StreamingLoad(const std::string& path, std::uint32_t sr)
    : requested_(sr), thread_([this, path] { run(path); }) {}

StreamingLoad::~StreamingLoad() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  thread_.join();
}

void StreamingLoad::run(const std::string& path) {
  std::unique_ptr<StreamResampler> resampler;
  std::vector<float> out;
  auto sink = [&](const AudioShape& shape,
                  std::span<const float> block) -> std::optional<TavrenError> {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return TavrenError::invalid_audio("loading stopped");
    }
    const std::uint32_t target = requested_ != 0 ? requested_ : shape.sample_rate;
    if (!resampler && target != shape.sample_rate) {
      auto made = StreamResampler::create(shape.sample_rate, target);
      if (!made) return std::move(made.error());
      resampler = std::move(*made);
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
    pending_.insert(pending_.end(), made.begin(), made.end());
    ready_.notify_one();
    return std::nullopt;
  };

  std::optional<TavrenError> error;
  try {
    auto shape = read_audio_blocks(path, sink, ChannelMix::Mean);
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
  if (error)
    error_ = std::move(error);
  else if (resampler)
    pending_.insert(pending_.end(), out.begin(), out.end());
  done_ = true;
  ended_.store(true, std::memory_order_release);
  ready_.notify_one();
}

bool StreamingLoad::wait_append(std::vector<float>& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [&] { return done_ || !pending_.empty(); });
  out.insert(out.end(), pending_.begin(), pending_.end());
  pending_.clear();
  return done_;
}

}  // namespace tavren
