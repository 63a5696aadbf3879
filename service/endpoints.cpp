// The service's two endpoints: the greeting and the held token.

#include "service/endpoints.h"

#include <memory>
#include <string>
#include <string_view>

#include "logging/logging.h"
#include "server/http/context.h"
#include "server/http/handler.h"
#include "server/http/json_answer.h"
#include "token/renewal.h"
#include "token/token.h"
#include "token/token_keeper.h"

namespace murla {
namespace {

// Fixed texts of the build: change them here.
constexpr std::string_view kProjectPage = "https://projects.example.org/murla";
constexpr std::string_view kAdminEmail = "murla-admin@example.org";

const std::string kGreeting =
    "Hello, I am murla. Please go to " + std::string(kProjectPage) + " to get more details.";
const std::string kNoTokenMessage =
    "No Available Token, please concat the Admin: " + std::string(kAdminEmail) + ". Thanks!";

}  // namespace

std::string tokenStatusNote(const TokenKeeper& keeper) {
    const std::shared_ptr<const HeldToken> held = keeper.token.load();
    if (!held || held->record.AccessToken.empty()) return "no token held";
    return "token expires " + formatRfc3339(held->record.ExpiresTime);
}

Task landing(Context& context) {
    answerJson(context, 200, "msg", kGreeting);
    co_return;
}

Task fetchTokenHandler(TokenKeeper& keeper, Context& context) {
    // One reading of the clock: the expiry is tested against the time the request came.
    const Instant requestTime = now();
    // One reading for the whole answer, so Token and ExpiresTime belong together.
    std::shared_ptr<const HeldToken> held = keeper.token.load();
    if (held && held->record.ExpiresTime < requestTime) {
        logging::info("Token expires, try to refresh one." + credentialSuffix(keeper));
        // The fetch runs on the fetch thread; only this request waits for it. The
        // service manager's status follows it there (service/credentials.h).
        co_await awaitCallback([&keeper](Resume resume) {
            renewExpiredToken(keeper, [resume](const FetchOutcome&) { resume(); });
        });
        held = keeper.token.load();
    }
    answerHeldToken(held.get(), context);
}

void answerHeldToken(const HeldToken* held, Context& context) {
    if (held) {
        // Encoded once, as the token became held.
        answerEncodedJson(context, 200, held->view);
    } else {
        answerJson(context, 404, "message", kNoTokenMessage);
    }
}

Handler fetchTokenHandlerOf(TokenKeeper& keeper) {
    return [&keeper](Context& context) { return fetchTokenHandler(keeper, context); };
}

}  // namespace murla
