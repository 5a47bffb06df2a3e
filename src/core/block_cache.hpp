// Large buffers mapped straight from the kernel, with a small cache of the
// blocks behind arrays that Python has dropped.
//
// A fresh mapping costs a page fault per 4 KiB page on first write, which
// for a 60 MB spectrogram is as much time as the transform itself. Blocks
// whose owner died in Python (see RetainReleased) are kept, marked with
// MADV_FREE so the kernel may still take their pages back under memory
// pressure, and handed to the next large allocation that fits. Blocks freed
// inside the library (intermediates) are unmapped at once, so working
// memory is never held longer than before.
#pragma once

#include <cstddef>

namespace tavren::block_cache {

// Allocations of at least this many bytes go through the cache.
inline constexpr std::size_t kMinBytes = std::size_t{8} << 20;
// Released blocks kept at most, and the largest total kept.
inline constexpr std::size_t kMaxBlocks = 4;
inline constexpr std::size_t kMaxRetainedBytes = std::size_t{256} << 20;

// Page-aligned storage for `bytes` (>= kMinBytes) bytes of unspecified
// content. Throws std::bad_alloc when the kernel refuses the mapping.
void* acquire(std::size_t bytes);

// Returns storage from acquire(bytes). It is kept for reuse when a
// RetainReleased scope is active on this thread and it fits the cache's
// bounds; otherwise it is unmapped.
void release(void* p, std::size_t bytes) noexcept;

// While alive, blocks released on this thread are kept for reuse. Set by
// the destructor of an array's owner, whose buffer the next call of the
// same shape can take over.
class RetainReleased {
 public:
  RetainReleased() noexcept;
  ~RetainReleased();
  RetainReleased(const RetainReleased&) = delete;
  RetainReleased& operator=(const RetainReleased&) = delete;

 private:
  bool previous_;
};

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages where it supports them (transparent huge pages on request): a
// fresh buffer of many megabytes then faults in 2 MiB at a time rather than
// 4 KiB. Only advice; nothing changes where it is not taken.
void advise_huge_pages(const void* p, std::size_t bytes) noexcept;

// Total bytes kept for reuse now (for tests and diagnostics).
std::size_t retained_bytes() noexcept;
// Unmaps every kept block.
void clear() noexcept;

}  // namespace tavren::block_cache
