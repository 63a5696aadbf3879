#pragma once
// Replacing a file whole, so that its readers see the old content or the new, never a
// part of either: a temporary file beside it (".<name>.XXXXXX", 0600 until it is whole),
// written, synced, given its attributes, renamed into place, and the directory synced.
// The token file and the sinks are written so.

#include <functional>
#include <string>
#include <string_view>

#include "text/result.h"

namespace murla {

// "<operation> <path>: <error's text>".
Failure fileFailure(std::string_view operation, std::string_view path, int error);

// The folder of `path` ("." for a bare name) and its last part.
std::string directoryOf(const std::string& path);
std::string baseNameOf(const std::string& path);

struct Replacement {
    Result<void> written;
    bool refusedHere = false;  // the directory does not let this process create a file
};

// Gives the whole, synced temporary file `fd` (at `path`) its owner and mode.
using SetAttributes = std::function<Result<void>(int fd, const std::string& path)>;

Replacement replaceFile(const std::string& target, std::string_view content,
                        const SetAttributes& setAttributes);

// Removes what replacements of `target` killed before their rename left: regular files
// of this process's user named as their temporary files. The number removed.
int removeReplacementLeftovers(const std::string& target);

}  // namespace murla
