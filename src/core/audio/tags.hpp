// Tag value rules shared by every reader that fills TrackTags.
#pragma once

#include <optional>
#include <string_view>

#include "core/audio/decoded.hpp"

namespace tavren {

// Standard tag keys a reader hands over (FFmpeg's generic metadata keys).
// apply_tag sets a field only while it is still absent, so the first usable
// value wins; `raw_key` is the key as stored, used for the original-year
// aliases ("originalyear", "originaldate", "tory", "tdor", optionally with a
// leading "txxx:"), case-insensitively.
void apply_tag(TrackTags& tags, std::string_view raw_key, std::string_view value);

// Value rules: trimmed text, empty gives nothing.
std::optional<std::string> tag_text(std::string_view value);
// Leading run of ASCII digits after trimming; set only for exactly four digits.
std::optional<std::uint32_t> tag_year(std::string_view value);
// Leading run of ASCII digits after trimming, parsed as u32 ("7/12" gives 7).
std::optional<std::uint32_t> tag_track_no(std::string_view value);

}  // namespace tavren
