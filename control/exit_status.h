#pragma once
// murlactl's own exit statuses; `check` ends with the service's instead.

namespace murla::control {

inline constexpr int kDone = 0;
inline constexpr int kNotReady = 3;  // status: a credential holds no usable token
inline constexpr int kRefused = 4;   // the service answered the request with an error
inline constexpr int kNotConfigured =
    6;                                  // the settings cannot be read or do not name what is asked
inline constexpr int kUsage = 64;       // a command line, or a credential name, that is not known
inline constexpr int kNotRunning = 69;  // nothing listens at the address the settings name
inline constexpr int kNoAnswer = 75;    // no whole HTTP answer within the time limit

}  // namespace murla::control
