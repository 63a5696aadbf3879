#pragma once
// Handlers: a request's coroutine, which waits for work done elsewhere by awaitCallback.

#include <functional>

#include "server/http/context.h"
#include "server/loop/callback_wait.h"
#include "server/loop/task.h"

namespace murla {

// A handler is a coroutine, so that a handler that must wait suspends only its own
// request. It must never block an io thread: see awaitCallback.
using Handler = std::function<Task(Context&)>;

}  // namespace murla
