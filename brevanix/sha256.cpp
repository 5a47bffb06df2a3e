#include "brevanix/sha256.hpp"

#include <openssl/evp.h>

#include "core/error.hpp"

namespace brevanix {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  const int ok =
      EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  tavren::invariant(ok == 1 && length == digest.size(), "SHA-256 digest failed");
  return digest;
}

}  // namespace brevanix
