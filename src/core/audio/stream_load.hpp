// Loading a file while its samples are being used: a thread of its own
// decodes the file, reduced to mono as load() reduces it (the mean of each
// frame's channels, in the decoder's conversion pass) and resamples it to the
// requested rate as it arrives, handing the samples over as they are made.
// StreamResampler gives exactly what resample() gives for the whole signal,
// so the samples handed over, concatenated, are those of
// load(path, sr, true, 0, 0), bit for bit.
//
// Errors are those of the readers and the resampler, reported once decoding
// has ended; the samples handed over before a failure are then to be
// discarded. A file without samples ends without error and without samples
// (load() has its own word for it: ask it).
// Thread-safety: one consumer thread; the destructor stops decoding at the
// next block and joins the thread, on every way out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/decoded.hpp"
#include "core/error.hpp"

namespace tavren {

class StreamingLoad {
 public:
  // Starts decoding `path` at once; sr 0 keeps the file's own rate. sr must
  // be a plausible rate (or 0): the caller checks it first. `observe`, when
  // given, sees every decoded block with all its channels, at the file's own
  // rate, before the reduction to mono (on the decoding thread); its error
  // stops decoding and is the load's error.
  StreamingLoad(const std::string& path, std::uint32_t sr, BlockSink observe = {});
  ~StreamingLoad();
  StreamingLoad(const StreamingLoad&) = delete;
  StreamingLoad& operator=(const StreamingLoad&) = delete;

  // Waits until new samples have arrived or decoding has ended, and appends
  // the new samples to `out`. Returns true once decoding has ended and every
  // sample has been handed over.
  bool wait_append(std::vector<float>& out);

  // Whether decoding has ended (the last samples may still be waiting);
  // cheap, for polling between pieces of work.
  bool decoding_ended() const { return ended_.load(std::memory_order_acquire); }

  // Rate of the samples handed over: known (non-zero) from the first block.
  std::uint32_t sample_rate() const { return rate_.load(std::memory_order_acquire); }

  // How many samples the file declares at that rate (0 until the first
  // block, or when it declares nothing): a hint for reserving the buffer the
  // samples are appended to, never a promise.
  std::size_t expected_samples() const { return expected_.load(std::memory_order_acquire); }

  // Reserves room in `out` for `extra` values and the expected samples (with
  // a little slack) once they are known: at most once, and a failed
  // reservation is only a lost hint. Returns the expected samples when it
  // reserved now, else 0. Appending a whole file to a buffer that keeps
  // growing would copy it and fault in fresh pages at every growth.
  std::size_t reserve_expected(std::vector<float>& out, std::size_t extra);

  // After wait_append returned true: the reader's or resampler's error.
  const std::optional<TavrenError>& error() const { return error_; }

  // After wait_append returned true: what decoding tolerated (the report
  // load() gives for the same file).
  const DecodeReport& report() const { return report_; }

 private:
  void run(const std::string& path);

  std::uint32_t requested_;
  BlockSink observe_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<float> pending_;  // samples made, not yet handed over
  std::vector<float> taken_;    // consumer side: the last samples taken over
  bool done_ = false;
  bool stop_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<std::uint32_t> rate_{0};
  std::atomic<std::size_t> expected_{0};
  bool reserved_ = false;  // consumer side
  std::optional<TavrenError> error_;
  DecodeReport report_;
  std::thread thread_;
};

}  // namespace tavren
