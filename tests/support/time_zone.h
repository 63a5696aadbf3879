/*
 * Sets TZ and calls tzset so that local time follows a given zone, then puts the old value back on
 * destruction; TZ belongs to the whole process, so nested uses must end in reverse order.
 */
#pragma once
// Switches the process's local zone for one test and back.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace murla::test {

class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = getenv("TZ")) {
            previous_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
    ~ScopedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            // TZ was unset before, which differs from an empty value.
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> previous_;
};

}  // namespace murla::test
