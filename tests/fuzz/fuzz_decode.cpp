// libFuzzer target: the FFmpeg decoder front (probing, the damage rules,
// delay and padding trimming, channel reduction, block-wise decoding, tags)
// on arbitrary file contents. The first byte picks the file name's
// extension, which the decoder takes as a format hint; the rest is the file.
// Besides the sanitizers it checks that the whole decode and the block-wise
// decode give the same number of frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/audio/decode.hpp"
#include "scratch_file.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The extension of the file name, picked by the input's first byte; the
// decoder takes it as a format hint. WAV files go to their own reader
// (fuzz_wav); ".bin" and "" leave the format to content probing alone.
// seeds.py (DECODE_EXTENSIONS) writes the corpus with the same list.
const char* const kExtensions[] = {".mp3", ".flac", ".m4a", ".ogg",  ".opus", ".aiff", ".caf",
                                   ".mka", ".webm", ".aac", ".aifc", ".wma",  ".wv",   ".au",
                                   ".w64", ".tta",  ".ac3", ".mp2",  ".spx",  ".bin",  ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  if (size < 1) return 0;
  static fuzz::ScratchFile file("");
  constexpr std::size_t kCount = sizeof kExtensions / sizeof kExtensions[0];
  file.set_extension(kExtensions[data[0] % kCount]);
  const std::string& path = file.write(data + 1, size - 1);

  (void)probe_file(path);
  const auto whole = decode_file(path, true, ChannelMix::Mean);
  std::uint64_t block_frames = 0;
  const auto blocks = decode_file_blocks(
      path,
      [&](const AudioShape& shape, std::span<const float> s) {
        check(shape.channels > 0 && s.size() % shape.channels == 0);
        block_frames += s.size() / shape.channels;
        return std::optional<TavrenError>();
      },
      4096);
  if (whole) {
    check(whole->tags.has_value());
    if (blocks) check(block_frames == whole->audio.samples.size());
  }
  return 0;
}
