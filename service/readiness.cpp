// Readiness: whether a client asking now would get a token that is still valid, and if
// not, a line that tells the operator why.

#include "service/readiness.h"

#include <atomic>
#include <memory>
#include <string>

#include "text/ascii.h"
#include "token/redact.h"
#include "token/rfc3339.h"
#include "token/token_keeper.h"

namespace murla {
namespace {

// A provider's error page can be long; the line stays readable.
constexpr std::size_t kCauseLimit = 300;

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string oneLineCause(const TokenKeeper& keeper, std::string_view cause) {
    std::string line = withoutSecret(keeper, std::string(cause));
    for (char& c : line) {
        if (isAsciiControl(c)) {
            c = ' ';
        }
    }
    if (line.size() > kCauseLimit) {
        std::size_t cut = kCauseLimit;
        while (cut > 0 && isContinuationByte(line[cut])) {
            --cut;
        }
        line.resize(cut);
        line.append("...");
    }
    return line;
}

Readiness readiness(const Token* held, Instant at, std::string_view lastFailure) {
    if (held != nullptr && !(held->ExpiresTime < at)) {
        return {true, "ok"};
    }
    std::string reason =
        held == nullptr ? "no token held" : "token expired at " + formatRfc3339(held->ExpiresTime);
    if (!lastFailure.empty()) {
        reason.append("; last renewal failed: ");
        reason.append(lastFailure);
    }
    return {false, std::move(reason)};
}

Readiness readinessOf(const TokenKeeper& keeper, Instant at) {
    const std::shared_ptr<const Token> held = heldRecord(keeper);
    return readiness(held.get(), at, lastRenewalFailure(keeper));
}

Readiness readinessOf(const Credentials& credentials, Instant at) {
    if (!credentials.named) return readinessOf(*credentials.keepers.front(), at);
    Readiness all{true, ""};
    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
        Readiness one = readinessOf(*keeper, at);
        if (one.ready) continue;
        if (!all.ready) all.reason.append("; ");
        all.ready = false;
        all.reason.append(labelOf(*keeper)).append(": ").append(one.reason);
    }
    if (all.ready) all.reason = "ok";
    return all;
}

void noteRenewalOutcome(TokenKeeper& keeper, std::string_view failureCause) {
    keeper.lastFailure.store(failureCause.empty() ? nullptr
                                                  : std::make_shared<const std::string>(
                                                        oneLineCause(keeper, failureCause)));
}

void keepRenewalFailures(Credentials& credentials) {
    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
        addObserver(*keeper, {.fetchEnded = [&keeper = *keeper](const FetchOutcome& outcome) {
            noteRenewalOutcome(keeper, outcome.result == FetchResult::Ok ? std::string_view{}
                                       : outcome.failure.empty()
                                           ? std::string_view("unknown cause")
                                           : std::string_view(outcome.failure));
        }});
    }
}

std::string lastRenewalFailure(const TokenKeeper& keeper) {
    const auto failure = keeper.lastFailure.load();
    return failure ? *failure : std::string();
}

}  // namespace murla
