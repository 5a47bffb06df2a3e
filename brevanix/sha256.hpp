// SHA-256 of a byte buffer, through OpenSSL's libcrypto (one-shot EVP_Digest).
//
// Used to seal and verify model artifacts. Thread-safe: no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace brevanix {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `bytes` (any length, the empty buffer included). A failure
// inside libcrypto (it can only fail to allocate its context) is an internal
// error, thrown as tavren::InternalError.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);

}  // namespace brevanix
