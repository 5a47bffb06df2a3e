// libFuzzer target: the tag value rules every container reader applies.
// The input is "key NUL value" (no NUL: the whole input is the value of a
// few fixed keys). Checks the documented shapes of the results: years have
// four digits, texts are never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/audio/tags.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view value = nul == std::string_view::npos ? input : input.substr(nul + 1);

  if (const auto year = tag_year(value)) check(*year <= 9999);
  if (const auto text = tag_text(value)) check(!text->empty());
  (void)tag_track_no(value);

  TrackTags tags;
  if (nul != std::string_view::npos) {
    apply_tag(tags, input.substr(0, nul), value);
  } else {
    for (const char* key : {"title", "date", "track", "TXXX:originalyear", "tdor", "genre"})
      apply_tag(tags, key, value);
  }
  for (const auto& field : {tags.title, tags.artist, tags.album, tags.genre})
    check(!field || !field->empty());
  for (const auto& year : {tags.year, tags.original_year}) check(!year || *year <= 9999);
  return 0;
}
