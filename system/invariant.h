#pragma once
// Invariants checked in every build, release too: MURLA_ASSERT is for conditions that
// cost a compare or two, where a broken one would corrupt state the process goes on
// using. A broken invariant ends the process at once, naming it and its place.

namespace murla {

[[noreturn]] void invariantBroken(const char* condition, const char* file, int line) noexcept;

}  // namespace murla

#define MURLA_ASSERT(condition)                        \
    (__builtin_expect(static_cast<bool>(condition), 1) \
         ? void(0)                                     \
         : ::murla::invariantBroken(#condition, __FILE__, __LINE__))
