// Large-block mappings and the cache of blocks released by dropped arrays.
#include "core/block_cache.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <new>

namespace tavren::block_cache {
namespace {

// Each mapping starts with one header page holding its length; the caller's
// storage begins on the next page, so it stays page-aligned and a block can
// be returned whatever size it was last asked for.
struct Header {
  std::size_t map_bytes;
};

std::size_t page_size() {
  static const std::size_t size = [] {
    const long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
  }();
  return size;
}

char* mapping_of(void* p) { return static_cast<char*>(p) - page_size(); }
std::size_t capacity_of(char* map) {
  return reinterpret_cast<Header*>(map)->map_bytes - page_size();
}

void unmap(char* map) { munmap(map, reinterpret_cast<Header*>(map)->map_bytes); }

struct Cache {
  std::mutex mutex;
  std::array<char*, kMaxBlocks> blocks{};  // most recently released first
  std::size_t total = 0;
};

Cache& cache() {
  static Cache* c = [] {
    auto* fresh = new Cache;  // never destroyed: arrays may die during interpreter exit
    // A child forked while another thread held the lock must not inherit
    // it locked; the child starts with an empty cache of its own.
    pthread_atfork(nullptr, nullptr, [] {
      Cache& self = cache();
      new (&self.mutex) std::mutex;
      self.blocks.fill(nullptr);
      self.total = 0;
    });
    return fresh;
  }();
  return *c;
}

thread_local bool retain_released = false;

// A cached block may serve a request up to a quarter smaller than itself:
// its pages are all resident, so a much larger block would waste memory.
bool fits(std::size_t capacity, std::size_t bytes) {
  return capacity >= bytes && capacity - bytes <= bytes / 4;
}

}  // namespace

void* acquire(std::size_t bytes) {
  const std::size_t page = page_size();
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::size_t best = kMaxBlocks;
    for (std::size_t i = 0; i < kMaxBlocks; ++i) {
      char* b = c.blocks[i];
      if (b && fits(capacity_of(b), bytes) &&
          (best == kMaxBlocks || capacity_of(b) < capacity_of(c.blocks[best])))
        best = i;
    }
    if (best != kMaxBlocks) {
      char* b = c.blocks[best];
      c.total -= capacity_of(b);
      for (std::size_t i = best; i + 1 < kMaxBlocks; ++i) c.blocks[i] = c.blocks[i + 1];
      c.blocks[kMaxBlocks - 1] = nullptr;
      return b + page;
    }
  }
  if (bytes > SIZE_MAX - 2 * page) throw std::bad_alloc();
  const std::size_t map_bytes = page + (bytes + page - 1) / page * page;
  void* map = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  reinterpret_cast<Header*>(map)->map_bytes = map_bytes;
  return static_cast<char*>(map) + page;
}

void release(void* p, std::size_t) noexcept {
  if (!p) return;
  char* map = mapping_of(p);
  const std::size_t capacity = capacity_of(map);
  bool keep = retain_released && capacity <= kMaxRetainedBytes;
#ifdef MADV_FREE
  // The pages stay mapped, so reuse does not fault them in again, but the
  // kernel may reclaim them whenever it needs memory.
  if (keep) keep = madvise(p, capacity, MADV_FREE) == 0;
#else
  keep = false;
#endif
  if (!keep) {
    unmap(map);
    return;
  }
  std::array<char*, kMaxBlocks + 1> evicted{};
  std::size_t n_evicted = 0;
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (char* last = c.blocks[kMaxBlocks - 1]) {
      c.total -= capacity_of(last);
      evicted[n_evicted++] = last;
    }
    for (std::size_t i = kMaxBlocks - 1; i > 0; --i) c.blocks[i] = c.blocks[i - 1];
    c.blocks[0] = map;
    c.total += capacity;
    for (std::size_t i = kMaxBlocks; i-- > 1 && c.total > kMaxRetainedBytes;) {
      if (char* b = c.blocks[i]) {
        c.total -= capacity_of(b);
        evicted[n_evicted++] = b;
        c.blocks[i] = nullptr;
      }
    }
  }
  for (std::size_t i = 0; i < n_evicted; ++i) unmap(evicted[i]);
}

void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  if (bytes < kHuge || begin > UINTPTR_MAX - bytes) return;
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

RetainReleased::RetainReleased() noexcept : previous_(retain_released) { retain_released = true; }
RetainReleased::~RetainReleased() { retain_released = previous_; }

std::size_t retained_bytes() noexcept {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.total;
}

void clear() noexcept {
  std::array<char*, kMaxBlocks> blocks{};
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    blocks = c.blocks;
    c.blocks.fill(nullptr);
    c.total = 0;
  }
  for (char* b : blocks)
    if (b) unmap(b);
}

}  // namespace tavren::block_cache
