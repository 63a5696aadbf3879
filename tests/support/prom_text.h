#pragma once
// A small reader of the Prometheus text exposition format, enough to check what a
// scrape says: every sample by its name and labels, and every family's type.

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace murla::test {

// Every family the service exposes, with its type.
inline const std::map<std::string, std::string> kMetricFamilies = {
    {"murla_http_requests_total", "counter"},
    {"murla_http_request_duration_seconds", "histogram"},
    {"murla_token_renewals_total", "counter"},
    {"murla_token_renewal_duration_seconds", "histogram"},
    {"murla_token_file_write_failures_total", "counter"},
    {"murla_token_renewals_in_flight", "gauge"},
    {"murla_token_expiry_timestamp_seconds", "gauge"},
    {"murla_status_notifications_dropped_total", "counter"},
    {"murla_build_info", "gauge"},
    {"process_cpu_seconds_total", "counter"},
    {"process_resident_memory_bytes", "gauge"},
    {"process_virtual_memory_bytes", "gauge"},
    {"process_open_fds", "gauge"},
    {"process_max_fds", "gauge"},
    {"process_start_time_seconds", "gauge"},
};

struct Scrape {
    std::map<std::string, std::string> types;  // family name -> "counter", "gauge", ...
    std::map<std::string, double> samples;     // `name{a="x",b="y"}` as written -> value
    std::string error;                         // the first line that did not read

    std::optional<double> value(const std::string& series) const {
        const auto found = samples.find(series);
        if (found == samples.end()) return std::nullopt;
        return found->second;
    }
    double valueOr0(const std::string& series) const { return value(series).value_or(0); }
};

// Labels are kept as the text between the braces, which the exposition writes in a
// fixed order; a series is named `name{labels}` or `name` alone.
inline Scrape readScrape(std::string_view text) {
    Scrape scrape;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line.starts_with("# TYPE ")) {
            std::istringstream words(line.substr(7));
            std::string name;
            std::string type;
            if (!(words >> name >> type) && scrape.error.empty()) scrape.error = line;
            scrape.types[name] = type;
            continue;
        }
        if (line.starts_with("#")) continue;
        const std::size_t space = line.rfind(' ');
        if (space == std::string::npos) {
            if (scrape.error.empty()) scrape.error = line;
            continue;
        }
        const std::string series = line.substr(0, space);
        const std::string number = line.substr(space + 1);
        std::size_t used = 0;
        double value = 0;
        try {
            value = number == "+Inf" ? 1.0 / 0.0 : std::stod(number, &used);
        } catch (...) {
            used = 0;
        }
        if ((number != "+Inf" && used != number.size()) || series.empty()) {
            if (scrape.error.empty()) scrape.error = line;
            continue;
        }
        scrape.samples[series] = value;
    }
    return scrape;
}

}  // namespace murla::test
