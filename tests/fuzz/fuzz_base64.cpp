// libFuzzer target: the Base64 fingerprint text. Any text either fails to
// read or reads as words that encode to a text reading back the same words;
// the input taken as words survives encoding and reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "fingerprint/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto words = decode_base64(text)) {
    const auto again = decode_base64(encode_base64(*words));
    if (!again || *again != *words) std::abort();
  }

  std::vector<std::uint32_t> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
  const auto back = decode_base64(encode_base64(words));
  if (!back || *back != words) std::abort();
  return 0;
}
