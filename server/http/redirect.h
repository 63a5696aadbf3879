#pragma once
// The trailing-slash redirect, and the escapes it writes the path with.

#include <string>
#include <string_view>

#include "server/http/context.h"

namespace murla {

// Appends `path` with every byte outside a URL path's characters as %XX.
void appendPathEscaped(std::string& out, std::string_view path);
void appendHtmlEscaped(std::string& out, std::string_view text);
// The path one trailing slash away: without it when longer than "/" and ending in "/",
// with it otherwise.
std::string slashVariant(std::string_view path);

// Answers with the trailing-slash redirect to `newPath`.
void redirect(Context& context, std::string_view newPath);

}  // namespace murla
