// A client's report of a token the provider refused: the client posts back what it was given,
// and the broker renews it unless it has already, or did so too recently.

#include "service/token_report.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/json_answer.h"
#include "service/endpoints.h"
#include "service/readiness.h"
#include "service/token_access.h"
#include "token/renewal.h"
#include "token/token_keeper.h"

namespace murla {
namespace {

const std::string kNotAReport =
    "The body must be a JSON object whose member Token is the token the provider refused";
const std::string kReportTooLong =
    "The body is longer than " + std::to_string(kReportBodyLimit) + " bytes";

// The member Token of a JSON object, when it is a string.
std::optional<std::string> reportedToken(std::string_view body) {
    boost::system::error_code error;
    const boost::json::value parsed = boost::json::parse(body, error);
    if (error || !parsed.is_object()) return std::nullopt;
    const boost::json::value* token = parsed.get_object().if_contains("Token");
    if (token == nullptr || !token->is_string()) return std::nullopt;
    return std::string(token->get_string());
}

void count(const RenewEndpoint& endpoint, metrics::TokenReportOutcome outcome) {
    if (endpoint.counted) endpoint.counted(outcome);
}

// The report in the audit trail, once its answer's status is set: the reported token as
// its fingerprint, so that the line ties to the one that served it.
void audit(const RenewEndpoint& endpoint, const Context& context, std::string_view reported) {
    if (!endpoint.access || !endpoint.access->audit) return;
    AuditEntry entry = auditEntryOf(*endpoint.access, context, kTokenReported);
    entry.status = context.status;
    entry.token = reported;
    record(*endpoint.access->audit, entry);
}

}  // namespace

std::string renewalFailureMessage(const TokenKeeper& keeper, const FetchOutcome& outcome) {
    return "The token could not be renewed: " +
           oneLineCause(keeper, outcome.failure.empty() ? "unknown cause" : outcome.failure);
}

Task tokenReportHandler(TokenKeeper& keeper, const RenewEndpoint& endpoint, Context& context) {
    const std::string_view body = requestBody(context);
    const std::optional<std::string> reported =
        body.size() > kReportBodyLimit ? std::nullopt : reportedToken(body);
    if (!reported) {
        count(endpoint, metrics::TokenReportOutcome::BadRequest);
        answerJson(context, 400, "message",
                   body.size() > kReportBodyLimit ? kReportTooLong : kNotAReport);
        audit(endpoint, context, {});
        co_return;
    }
    ReportTaken taken;
    FetchOutcome outcome;
    co_await awaitCallback([&](Resume resume) {
        taken = takeReport(keeper, *reported, endpoint.minInterval,
                           [&outcome, resume](const FetchOutcome& ended) {
                               outcome = ended;
                               resume();
                           });
        if (taken.verdict != ReportVerdict::Renewing) resume();
    });
    if (taken.verdict == ReportVerdict::RateLimited) {
        count(endpoint, metrics::TokenReportOutcome::RateLimited);
        addHeader(context, "Retry-After", std::to_string(taken.retryAfter.count()));
        answerJson(context, 429, "message",
                   "A renewal on a report was tried " + std::to_string(taken.triedAgo.count()) +
                       " s ago; retry after " + std::to_string(taken.retryAfter.count()) +
                       " seconds");
        audit(endpoint, context, *reported);
        co_return;
    }
    if (taken.verdict == ReportVerdict::Renewing && outcome.result != FetchResult::Ok) {
        // The held token stays held and served: the client may be wrong, and the
        // provider may be down.
        count(endpoint, metrics::TokenReportOutcome::Failed);
        answerJson(context, 502, "message", renewalFailureMessage(keeper, outcome));
        audit(endpoint, context, *reported);
        co_return;
    }
    count(endpoint, taken.verdict == ReportVerdict::Renewing
                        ? metrics::TokenReportOutcome::Renewed
                        : metrics::TokenReportOutcome::AlreadyRenewed);
    // What GET /api/token answers now, without its renewal on expiry: the report has
    // just renewed the token, or found another one held.
    answerHeldToken(keeper, context, endpoint.access);
    audit(endpoint, context, *reported);
}

Handler tokenReportHandlerOf(TokenKeeper& keeper, RenewEndpoint endpoint) {
    auto shared = std::make_shared<const RenewEndpoint>(std::move(endpoint));
    return [&keeper, shared](Context& context) {
        return tokenReportHandler(keeper, *shared, context);
    };
}

}  // namespace murla
