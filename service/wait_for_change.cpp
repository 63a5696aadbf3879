// The held token's changes reach the waiters: a change wakes the channel's parked
// requests on every loop, and a parked request's answer is the token held then, or 304
// when nothing changed since it was parked.

#include "service/wait_for_change.h"

#include <memory>
#include <string_view>

#include "server/http/json_answer.h"
#include "server/http/park.h"
#include "service/endpoints.h"
#include "service/wait_query.h"
#include "token/instant.h"
#include "token/token_keeper.h"

namespace murla {
namespace {

constexpr std::string_view kTooManyWaiters =
    "Too many requests wait for a change of the token; ask again later";

std::string heldTag(const TokenKeeper& keeper) {
    const std::shared_ptr<const HeldToken> held = keeper.token.load();
    return held ? held->etag : std::string();
}

// On the thread that made the token held (the fetch thread, or the start's).
void noteHeld(ChangeChannel& channel) {
    std::string tag = heldTag(*channel.keeper);
    {
        const std::lock_guard lock(channel.mutex);
        if (tag == channel.lastTag) return;
        channel.lastTag = std::move(tag);
        channel.changes.fetch_add(1);
    }
    wakeParked(&channel);
}

void answerNotModified(Context& context, const std::string& tag) {
    setStatus(context, 304);
    if (!tag.empty()) addHeader(context, "ETag", tag);
}

// The parked request's answer, on its loop: the token when it changed since the request
// was parked (whatever ended the wait), else 304.
void answerWaiter(const void* parked, std::uint64_t changesThen, ParkEnd, Context& context) {
    const ChangeChannel& channel = *static_cast<const ChangeChannel*>(parked);
    if (channel.changes.load() != changesThen) {
        answerHeldToken(*channel.keeper, context, channel.access, true);
        return;
    }
    answerNotModified(context, heldTag(*channel.keeper));
}

Task waitingTokenHandler(ChangeChannel& channel, Context& context) {
    const Result<WaitQuery> parsed = parseWaitQuery(context.query);
    if (!parsed) {
        answerJson(context, 400, "message", parsed.failure().text);
        co_return;
    }
    const WaitQuery& query = parsed.value();
    TokenKeeper& keeper = *channel.keeper;
    // Read before the token: a change after it has a count of its own, and wakes.
    const std::uint64_t changes = channel.changes.load();
    const std::shared_ptr<const HeldToken> held = keeper.token.load();
    const bool usable = held && !(held->record.ExpiresTime < now());
    if (!query.wait) {
        if (usable && noneMatchNames(header(context, "If-None-Match"), held->etag)) {
            answerNotModified(context, held->etag);
            co_return;
        }
    } else if (usable && held->etag == query.lastTag) {
        if (parkedCount() >= channel.maxWaiters) {
            addHeader(context, "Retry-After", "1");
            answerJson(context, 503, "message", kTooManyWaiters);
            co_return;
        }
        parkRequest(context, &channel, changes, query.timeout, answerWaiter);
        co_return;
    }
    co_await fetchTokenHandler(keeper, context, channel.access, true);
}

}  // namespace

std::vector<std::unique_ptr<ChangeChannel>> followChanges(Credentials& credentials,
                                                          const std::vector<TokenAccess>& gates,
                                                          std::size_t maxWaiters) {
    std::vector<std::unique_ptr<ChangeChannel>> channels;
    for (std::size_t index = 0; index < credentials.keepers.size(); ++index) {
        TokenKeeper& keeper = *credentials.keepers[index];
        auto channel = std::make_unique<ChangeChannel>();
        channel->keeper = &keeper;
        channel->access = &gates[index];
        channel->maxWaiters = maxWaiters;
        addObserver(keeper, {.tokenHeld = [raw = channel.get()](const Token&) { noteHeld(*raw); }});
        channels.push_back(std::move(channel));
    }
    return channels;
}

Handler waitingTokenHandlerOf(ChangeChannel& channel) {
    return [&channel](Context& context) { return waitingTokenHandler(channel, context); };
}

}  // namespace murla
