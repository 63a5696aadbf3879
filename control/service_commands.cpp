// Each command asks the service as a client would and says what it answered; the lines
// name the place asked, so that a wrong address in the settings shows.

#include "control/service_commands.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include "control/exit_status.h"
#include "control/service_request.h"
#include "server/net/unix_listen.h"
#include "service/credentials.h"
#include "startup/start_checks.h"

namespace murla::control {
namespace {

// Carries out the status, token and renew commands by asking the running service over HTTP and
// turning its answer into printed lines and an exit status. Each command first makes sure that the
// settings have no fatal problem, then works out the place to ask: the serving address for a
// token, the admin listener for the other two. ask() does the exchange and maps a missing answer
// to a status, while refused() handles an answer with an unwanted HTTP status. Results go to
// standard output and complaints to standard error, so a script can take the token alone.
void complain(const std::string& text) {
    std::fprintf(stderr, "murlactl: %s\n", text.c_str());
}

// Warnings, with exit status 0, do not stop a command. The first fatal problem does, and only that
// one is told.
bool settingsReadable(const Settings& settings) {
    for (const SettingProblem& problem : settings.problems) {
        if (problem.exitStatus == 0) continue;
        complain("the settings cannot be read (murlactl check says more): " + problem.text);
        return false;
    }
    return true;
}

std::optional<ServicePlace> servicePlace(const Settings& settings) {
    const ServingSettings& serving = settings.serving;
    if (serving.listenAddress.starts_with(kUnixScheme)) {
        // What follows the scheme is the socket's path; no port or TCP parsing applies to it.
        return ServicePlace{.unixPath = serving.listenAddress.substr(kUnixScheme.size())};
    }
    const Result<ListenAddress> parsed = parseListenAddress(tcpListenAddress(
        serving.listenAddress, serving.port.empty() ? std::string(kDefaultPort) : serving.port));
    if (!parsed) {
        complain("the settings name no address to reach the service at: " + parsed.failure().text);
        return std::nullopt;
    }
    // The address is one to listen on, so it is turned into one that a client can connect to.
    return reachableAt(parsed.value());
}

// The command's name is only for the complaint. Callers end with kNotConfigured when nothing comes
// back.
std::optional<ServicePlace> adminPlace(const Settings& settings, const char* command) {
    if (!settings.service.adminAddress) {
        complain(std::string(command) + " asks the admin listener: set MURLA_ADMIN_ADDRESS");
        return std::nullopt;
    }
    return reachableAt(*settings.service.adminAddress);
}

// The answer, or nothing after saying why there is none; `status` is then the exit status.
std::optional<ServiceAnswer> ask(const ServicePlace& place, const ServiceRequest& request,
                                 int& status) {
    ServiceExchange exchange = askService(place, request);
    // `status` is left untouched when there is an answer, so a caller may keep its own result in
    // it between calls.
    if (exchange.answer) return std::move(exchange.answer);
    if (exchange.notRunning) {
        complain("the service is not running: nothing listens at " + placeText(place) + " (" +
                 exchange.failure + ")");
        status = kNotRunning;
    } else if (exchange.noAnswer) {
        complain("no answer from " + placeText(place) + ": " + exchange.failure);
        status = kNoAnswer;
    } else {
        complain("cannot ask " + placeText(place) + ": " + exchange.failure);
        status = kNotRunning;
    }
    return std::nullopt;
}

std::string withoutLineEnd(std::string text) {
    // Takes off all line ends at the end, so "ok\r\n\n" gives "ok"; those inside the text stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

int refused(const ServicePlace& place, const std::string& target, const ServiceAnswer& answer) {
    complain("the service at " + placeText(place) + " refused " + target + ": " +
             std::to_string(answer.status) + " " + withoutLineEnd(answer.body));
    return kRefused;
}

// The keeper `name` stands for, or nothing after saying which names there are.
const TokenKeeper* credentialNamed(const Credentials& credentials, const std::string& name) {
    // Collects the labels passed over on the way; they are used only if none matches, when the
    // list is complete.
    std::string known;
    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
        const std::string label = labelOf(*keeper);
        // An empty name matches only a keeper that has no name itself, so where all are named the
        // operator must choose one. The pointer is owned by `credentials` and is valid only as
        // long as that lives.
        if (label == name || (name.empty() && keeper->name.empty())) return keeper.get();
        known.append(known.empty() ? "" : ", ").append(label);
    }
    complain("the settings name no credential " + (name.empty() ? "default" : name) +
             "; they name " + known);
    return nullptr;
}

// murla_token_expiry_timestamp_seconds for the credential, from the metrics' text.
std::optional<double> expiryOf(const std::string& metrics, const std::string& label, bool named) {
    // The space at the end is part of the match: it ends the series name, so that a longer name
    // with the same beginning does not match, and the value starts right after it.
    const std::string series =
        named ? "murla_token_expiry_timestamp_seconds{credential=\"" + label + "\"} "
              : "murla_token_expiry_timestamp_seconds ";
    for (std::size_t at = 0; at < metrics.size();) {
        // Without a line end find() gives npos, which min() turns into the text's size, so the
        // last line is read too and the loop then ends.
        const std::size_t end = std::min(metrics.find('\n', at), metrics.size());
        // Compared at the start of a line only, so that a comment line naming the same metric is
        // passed over.
        if (metrics.compare(at, series.size(), series) == 0) {
            return std::strtod(metrics.substr(at + series.size(), end - at - series.size()).c_str(),
                               nullptr);
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::string expiryText(double expiry) {
    // A value of zero or less stands for no token and must not be shown as a date in 1970.
    if (expiry <= 0) return "no token held";
    const auto seconds = static_cast<std::time_t>(expiry);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // Whole minutes, with the rest cut off: 150 s left gives "in 2 min", 59 s gives "in 0 min",
    // and 90 s past gives "1 min ago".
    const long long left = static_cast<long long>(seconds - std::time(nullptr));
    const std::string in = left >= 0 ? "in " + std::to_string(left / 60) + " min"
                                     : std::to_string(-left / 60) + " min ago";
    return std::string("token expires ") + when + " (" + in + ")";
}

}  // namespace

// The metrics are fetched once and serve for every credential's expiry; readiness is then asked
// for one credential at a time. A failed request ends the command, with the lines already printed
// left standing.
int showStatus(const Settings& settings) {
    if (!settingsReadable(settings)) return kNotConfigured;
    const std::optional<ServicePlace> admin = adminPlace(settings, "status");
    if (!admin) return kNotConfigured;
    int status = kDone;
    const std::optional<ServiceAnswer> metrics = ask(*admin, {.target = "/metrics"}, status);
    if (!metrics) return status;
    if (metrics->status != 200) return refused(*admin, "/metrics", *metrics);
    const Credentials credentials = makeCredentials(settings);
    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
        const std::string label = labelOf(*keeper);
        const std::string target = credentials.named ? "/readyz/" + label : "/readyz";
        const std::optional<ServiceAnswer> ready = ask(*admin, {.target = target}, status);
        if (!ready) return status;
        // 503 is the answer for a credential that is not ready, so it is reported below and not
        // taken as a refusal.
        if (ready->status != 200 && ready->status != 503) return refused(*admin, target, *ready);
        const std::optional<double> expiry = expiryOf(metrics->body, label, credentials.named);
        const std::string held = expiry ? expiryText(*expiry) : "expiry not reported";
        if (ready->status == 200) {
            std::printf("%s: ready; %s\n", label.c_str(), held.c_str());
        } else {
            std::printf("%s: not ready: %s\n", label.c_str(), withoutLineEnd(ready->body).c_str());
            // The loop goes on, so that the other credentials are shown too. A later ready one
            // does not reset this: one that is not ready is enough for kNotReady.
            status = kNotReady;
        }
    }
    return status;
}

int showToken(const Settings& settings, const std::string& name) {
    if (!settingsReadable(settings)) return kNotConfigured;
    const Credentials credentials = makeCredentials(settings);
    const TokenKeeper* keeper = credentialNamed(credentials, name);
    // An unknown name ends the command before anything is sent.
    if (!keeper) return kUsage;
    const std::optional<ServicePlace> place = servicePlace(settings);
    if (!place) return kNotConfigured;
    ServiceRequest request{.target = tokenRouteOf(*keeper), .limit = std::chrono::seconds(70)};
    // The service can be set to require a header; the request then carries its name and value from
    // the same settings.
    if (const auto& header = settings.service.requiredHeader) {
        request.headers.emplace_back(header->name, header->value);
    }
    int status = kDone;
    const std::optional<ServiceAnswer> answer = ask(*place, request, status);
    if (!answer) return status;
    if (answer->status != 200) return refused(*place, request.target, *answer);
    // The body's own line ends are replaced by exactly one, whatever the service sent.
    std::printf("%s\n", withoutLineEnd(answer->body).c_str());
    return kDone;
}

int renewToken(const Settings& settings, const std::string& name) {
    if (!settingsReadable(settings)) return kNotConfigured;
    const Credentials credentials = makeCredentials(settings);
    const TokenKeeper* keeper = credentialNamed(credentials, name);
    if (!keeper) return kUsage;
    const std::optional<ServicePlace> admin = adminPlace(settings, "renew");
    if (!admin) return kNotConfigured;
    // Checked here, before a request is made, so that the complaint can name the setting to
    // change.
    if (!settings.service.renewEndpoint) {
        complain("renew asks the admin listener's POST /renew: set MURLA_RENEW_ENDPOINT=1");
        return kNotConfigured;
    }
    // The renewal waits for the token service, whose exchange has a limit of 60 s.
    const ServiceRequest request{
        .method = "POST",
        .target = keeper->name.empty() ? "/renew" : "/renew/" + keeper->name,
        .limit = std::chrono::seconds(70)};
    // The 70 s limit leaves 10 s beyond the exchange's 60 s, so that the service can still report
    // a slow renewal itself.
    int status = kDone;
    const std::optional<ServiceAnswer> answer = ask(*admin, request, status);
    if (!answer) return status;
    if (answer->status != 200) return refused(*admin, request.target, *answer);
    // The label is printed and not the name, which is empty for a credential without one.
    std::printf("%s: renewed %s\n", labelOf(*keeper).c_str(), withoutLineEnd(answer->body).c_str());
    return kDone;
}

}  // namespace murla::control
