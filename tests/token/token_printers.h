#pragma once
// Readable failure messages for records and instants.

#include <ostream>

#include "token/instant.h"
#include "token/token_record.h"

namespace murla {

inline void PrintTo(const Instant& instant, std::ostream* out) {
    *out << instant.unixSeconds << "s+" << instant.nanos << "ns";
}

inline void PrintTo(const Token& record, std::ostream* out) {
    *out << "{AccessToken=\"" << record.AccessToken << "\" ExpiresIn=" << record.ExpiresIn
         << " RefreshToken=\"" << record.RefreshToken << "\" BaseTime=";
    PrintTo(record.BaseTime, out);
    *out << " ExpiresTime=";
    PrintTo(record.ExpiresTime, out);
    *out << "}";
}

}  // namespace murla
