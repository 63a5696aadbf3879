#include "token/entity_tag.h"

#include <openssl/sha.h>

#include <array>

#include "text/json_string.h"

namespace murla {

std::string entityTagOf(std::string_view view) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
    ::SHA256(reinterpret_cast<const unsigned char*>(view.data()), view.size(), digest.data());
    std::string tag = "\"";
    for (std::size_t i = 0; i < 16; ++i)
        appendHexDigits(tag, digest[i], 2);
    tag.push_back('"');
    return tag;
}

}  // namespace murla
