// The token endpoint's guard: a request forged by some other program on the host (a
// server-side request forgery) cannot add a header of its choosing, so the token goes
// only to clients, or the proxy in front of them, that send the agreed one.

#include <memory>
#include <string>

#include "server/http/json_answer.h"
#include "service/service.h"

namespace murla {
namespace {

struct Guard {
    RequiredHeader required;
    std::string refusal;  // the 403 message, made once
    Handler handler;
};

Task guarded(std::shared_ptr<const Guard> guard, Context& context) {
    if (header(context, guard->required.name) != guard->required.value) {
        answerJson(context, 403, "message", guard->refusal);
        co_return;
    }
    co_await guard->handler(context);
}

}  // namespace

Handler guardedBy(const RequiredHeader& required, Handler handler) {
    auto guard = std::make_shared<const Guard>(Guard{
        .required = required,
        .refusal = "This request needs the header " + required.name + " with its agreed value",
        .handler = std::move(handler)});
    return [guard](Context& context) { return guarded(guard, context); };
}

Handler guardedBy(const std::optional<RequiredHeader>& required, Handler handler) {
    return required ? guardedBy(*required, std::move(handler)) : handler;
}

}  // namespace murla
