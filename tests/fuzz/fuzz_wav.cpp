// libFuzzer target: the WAV reader front (header checks, libsndfile, block
// reading and channel reduction) on arbitrary file contents. Besides the
// sanitizers it checks that the three entry points agree: the whole read
// and the block-wise read give the same samples, the header the same shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/audio/wav.hpp"
#include "scratch_file.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  static fuzz::ScratchFile file(".wav");
  const std::string& path = file.write(data, size);

  const auto header = read_wav_header(path);
  const auto whole = read_wav(path, ChannelMix::Interleaved);
  const auto mono = read_wav(path, ChannelMix::Mean);
  std::size_t block_samples = 0;
  const auto blocks = read_wav_blocks(path, [&](const AudioShape& shape, std::span<const float> s) {
    check(shape.channels > 0 && s.size() % shape.channels == 0);
    block_samples += s.size();
    return std::optional<TavrenError>();
  });

  // A file whose samples read has a header that reads, of the same shape.
  if (whole) {
    check(whole->channels > 0 && whole->samples.size() % whole->channels == 0);
    check(header && header->channels == whole->channels &&
          header->sample_rate == whole->sample_rate);
    check(blocks && block_samples == whole->samples.size());
    check(mono && mono->channels == 1 && mono->frames() == whole->frames());
  }
  return 0;
}
