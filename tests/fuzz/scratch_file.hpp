// A file that a fuzz target rewrites with each input, for readers that take
// a path. One per process, in $TMPDIR (default /tmp), named after the process
// id and removed when the process ends normally. Not thread-safe: libFuzzer
// runs inputs one at a time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tavren::fuzz {

class ScratchFile {
 public:
  // `extension` includes its dot (".wav"); readers route files by it.
  explicit ScratchFile(const std::string& extension) {
    const char* dir = std::getenv("TMPDIR");
    base_ = std::string(dir && *dir ? dir : "/tmp") + "/tavren-fuzz-" + std::to_string(getpid());
    set_extension(extension);
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Moves to a name ending in `extension` (the old file is removed).
  void set_extension(const std::string& extension) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = base_ + extension;
  }

  // Replaces the file's contents; aborts when it cannot be written, since
  // every later input would then test nothing.
  const std::string& write(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path_;
  }

 private:
  std::string base_;
  std::string path_;
};

}  // namespace tavren::fuzz
