#pragma once
// An environment file as systemd's EnvironmentFile= reads it, so that murlactl sees
// the variables the unit gives the service.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "text/result.h"

namespace murla::control {

using Variables = std::map<std::string, std::string>;

// KEY=VALUE lines: blanks before the key and around the '=' dropped; lines whose first
// non-blank is '#' or ';' are comments; a value may be in single quotes (taken as it
// is) or double quotes (a backslash keeps the next '"', '\', '`' or '$', or joins the
// next line), and unquoted a backslash keeps the next character or joins the next line,
// trailing blanks dropped. A line without '=' and a key that is no variable name are
// skipped, as systemd skips them; a later assignment wins.
Variables parseEnvironmentFile(std::string_view text);

// The file at `path`, at most 1 MiB; the failure names the path and the cause.
Result<Variables> readEnvironmentFile(const std::string& path);

}  // namespace murla::control
