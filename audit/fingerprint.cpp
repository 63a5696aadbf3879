#include <openssl/sha.h>

#include <array>

#include "audit/audit_log.h"

namespace murla {

std::string tokenFingerprint(std::string_view token) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
    ::SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string text;
    text.reserve(16);
    for (std::size_t i = 0; i < 8; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0xF]);
    }
    return text;
}

}  // namespace murla
