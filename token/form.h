#pragma once
// The URL-encoded form of a token request body.

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace murla {

using FormField = std::pair<std::string_view, std::string_view>;

// Letters, digits and - . _ ~ stand; a blank becomes +; every other byte, each byte of
// a multi-byte character included, becomes %XX with uppercase hex digits.
std::string formEscape(std::string_view text);

// key=value pairs joined by &, keys and values escaped alike, in the order given.
std::string encodeForm(std::span<const FormField> fields);

}  // namespace murla
