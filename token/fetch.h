#pragma once
// The fetch of a new token from the provider's OAuth token service: one token
// request as a libcurl transfer, which the fetch thread (renewal.cpp) runs.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "text/result.h"
#include "token/fetch_outcome.h"
#include "token/token_keeper.h"
#include "token/token_record.h"

namespace murla {

// libcurl's global initialisation, once; false when it failed.
bool initCurl();

struct Exchange;
struct ExchangeDelete {
    void operator()(Exchange* exchange) const;
};
// Remove the handle from its multi handle before letting this go.
using ExchangeHandle = std::unique_ptr<Exchange, ExchangeDelete>;

// The request with the keeper's credentials and fetch settings and every option set,
// ready to be added to a multi handle; or why it cannot be made.
Result<ExchangeHandle> prepareExchange(const TokenKeeper& keeper);
CURL* easyOf(const Exchange& exchange);

// What a transfer's end came to: the outcome's result and failure (the secret masked;
// "" when nothing went wrong), whose cause and duration are the caller's, and the record
// it made held, if any.
struct ExchangeEnd {
    FetchOutcome outcome;
    std::shared_ptr<const HeldToken> held;
};

// Turns the transfer's end into the fetch's log lines and, when the status test
// passes, a new record that is stored (storeToken), and then tells the keeper's
// observers of it.
ExchangeEnd finishExchange(TokenKeeper& keeper, Exchange& exchange, CURLcode code);

void logFetchStart(const TokenKeeper& keeper);
// The error line of a request that failed without an answer.
void logRequestFailure(const TokenKeeper& keeper, std::string_view cause);

}  // namespace murla
