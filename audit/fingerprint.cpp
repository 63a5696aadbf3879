/*
 * Hashes a token and spells the start of the digest in hex, keeping no state between calls.
 */
#include "audit/fingerprint.h"

#include <openssl/sha.h>

#include <array>

#include "text/json_string.h"

namespace murla {

std::string tokenFingerprint(std::string_view token) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
    ::SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
    std::string text;
    text.reserve(16);
    // Eight bytes at two digits each fill the 16 characters reserved; the digest's other 24 bytes
    // are dropped.
    for (std::size_t i = 0; i < 8; ++i)
        appendHexDigits(text, digest[i], 2);
    return text;
}

}  // namespace murla
