// The one process-wide worker pool (oneTBB) and the helpers every
// data-parallel loop uses.
//
// Results are gathered by index, so they never depend on the schedule. A
// thread waiting in one of these helpers keeps executing pool tasks, so
// nested loops (files of a batch, frames of each file) cannot deadlock.
// Tasks must not block on locks that a waiting thread may hold.
#pragma once

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"

namespace tavren {

// Frame loops with at least this many frames run on the pool.
inline constexpr std::size_t PARALLEL_FRAME_THRESHOLD = 32;

// Calls fn(i) for i in [0, n) on the pool.
template <class F>
void parallel_for(std::size_t n, F&& fn) {
  oneapi::tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { fn(i); });
}

// Calls fn(i) for i in [begin, end) of contiguous chunks on the pool;
// fn(begin, end) receives a whole chunk (for per-chunk scratch buffers).
template <class F>
void parallel_chunks(std::size_t n, F&& fn) {
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              fn(r.begin(), r.end());
                            });
}

// Runs chunk(begin, end) over [0, n_frames): on the calling thread below
// PARALLEL_FRAME_THRESHOLD frames, on the pool from it on. No call covers
// more than max_chunk frames, so per-chunk scratch stays bounded; each frame
// is computed by the same code on either path.
template <class F>
void for_frames(std::size_t n_frames, F&& chunk,
                std::size_t max_chunk = std::numeric_limits<std::size_t>::max()) {
  auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; b += std::min(max_chunk, end - b))
      chunk(b, b + std::min(max_chunk, end - b));
  };
  if (n_frames < PARALLEL_FRAME_THRESHOLD)
    run(0, n_frames);
  else
    parallel_chunks(n_frames, run);
}

// Keeps the error of the lowest failing index, whatever the schedule, so a
// parallel loop reports the same error as a sequential one.
class FirstError {
 public:
  void record(std::size_t index, TavrenError e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_ || index < index_) {
      error_.emplace(std::move(e));
      index_ = index;
    }
  }
  std::optional<TavrenError> take() { return std::move(error_); }

 private:
  std::mutex mutex_;
  std::optional<TavrenError> error_;
  std::size_t index_ = 0;
};

// results[i] = fn(i), computed on the pool.
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, F&& fn) {
  std::vector<T> out(n);
  parallel_for(n, [&](std::size_t i) { out[i] = fn(i); });
  return out;
}

// Like parallel_map over a fallible fn; the error of the lowest failing
// index is returned, whatever the schedule.
template <class T, class F>
Result<std::vector<T>> parallel_map_result(std::size_t n, F&& fn) {
  std::vector<std::optional<Result<T>>> slots(n);
  parallel_for(n, [&](std::size_t i) { slots[i].emplace(fn(i)); });
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) {
    if (!*s) return fail(std::move(s->error()));
    out.push_back(std::move(**s));
  }
  return out;
}

}  // namespace tavren
