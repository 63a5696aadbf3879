// Any bytes, read as a token file or a token answer, must give a record without a
// crash or a hang, and the record must survive a write and a read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/utf8.h"
#include "token/instant.h"
#include "token/token_json.h"
#include "token/token_record.h"

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the instants that have a text form.
constexpr std::int64_t kFirstWritable = -62167219200;
constexpr std::int64_t kLastWritable = 253402300799;

void check(bool condition) {
    if (!condition) std::abort();
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const murla::CodePoint cp = murla::decodeUtf8(text, pos);
        if (cp.value == murla::kInvalidCodePoint) return false;
        pos += cp.length;
    }
    return true;
}

bool isWritable(const murla::Instant& instant) {
    return instant.unixSeconds >= kFirstWritable && instant.unixSeconds <= kLastWritable;
}

void checkSameText(const std::string& read, const std::string& original) {
    // Bytes that are not UTF-8 are written as U+FFFD, by design.
    if (isValidUtf8(original)) check(read == original);
}

void checkSameInstant(const murla::Instant& read, const murla::Instant& original) {
    if (isWritable(original)) check(read == original);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A zone with daylight saving, so that offsets change between instants.
    setenv("TZ", "America/New_York", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    murla::Token record;
    (void)murla::decodeToken(input, record);
    check(record.BaseTime.nanos >= 0 && record.BaseTime.nanos <= 999'999'999);
    check(record.ExpiresTime.nanos >= 0 && record.ExpiresTime.nanos <= 999'999'999);

    const std::string file = murla::encodeToken(record);
    check(file.starts_with("{\"access_token\":") && file.ends_with("}"));
    check(file.find('\n') == std::string::npos);

    murla::Token reread;
    const murla::Result<void> decoded = murla::decodeToken(file, reread);
    const bool bothWritable = isWritable(record.BaseTime) && isWritable(record.ExpiresTime);
    if (bothWritable) check(decoded.ok());
    checkSameText(reread.AccessToken, record.AccessToken);
    checkSameText(reread.RefreshToken, record.RefreshToken);
    check(reread.ExpiresIn == record.ExpiresIn);
    checkSameInstant(reread.BaseTime, record.BaseTime);
    if (isWritable(record.BaseTime)) checkSameInstant(reread.ExpiresTime, record.ExpiresTime);

    // After one write everything is representable, so a second round changes nothing.
    if (bothWritable) {
        murla::Token again;
        check(murla::decodeToken(murla::encodeToken(reread), again).ok());
        check(again == reread);
    }
    return 0;
}
