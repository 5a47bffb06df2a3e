// The one process-wide worker pool (oneTBB) and the helpers every
// data-parallel loop uses.
//
// Results are gathered by index, so they never depend on the schedule. A
// thread waiting in one of these helpers keeps executing pool tasks, so
// nested loops (files of a batch, frames of each file) cannot deadlock.
// Tasks must not block on locks that a waiting thread may hold.
#pragma once

#include <oneapi/tbb/parallel_for.h>

#include <cstddef>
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
