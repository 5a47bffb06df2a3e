// Text form of an acoustic fingerprint.
//
// The sub-fingerprints are laid out as bytes, each little-endian (least
// significant byte first), and encoded as standard Base64 (RFC 4648
// alphabet, "=" padding). No header or version is inside the text; the
// format version (1) is stored beside it. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavren {

// Base64 of the words; the empty fingerprint gives the empty text.
std::string encode_base64(const std::vector<std::uint32_t>& fingerprint);

// Reads a fingerprint text (UTF-8). Leading and trailing Unicode whitespace
// is ignored. Absent when the trimmed length is not a multiple of 4, a
// character lies outside the alphabet, "=" stands in the first two places of
// a group or in the third with anything but "=" in the fourth ("AQ=A"), or
// the decoded bytes are not a whole number of words. Padded groups are
// accepted anywhere, not only at the end.
std::optional<std::vector<std::uint32_t>> decode_base64(std::string_view text);

}  // namespace tavren
