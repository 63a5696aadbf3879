#pragma once
// The token room's own seams: one token request as a libcurl transfer (fetch.cpp),
// which the fetch thread (fetch_engine.cpp) runs, and the storing of a fetched token
// (token_file.cpp) with the notices that follow it.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "token/renewal.h"
#include "token/token.h"

namespace murla {

// libcurl's global initialisation, once; false when it failed.
bool initCurl();

struct Exchange;
struct ExchangeDelete {
    void operator()(Exchange* exchange) const;
};
// Remove the handle from its multi handle before letting this go.
using ExchangeHandle = std::unique_ptr<Exchange, ExchangeDelete>;

// The request with every option set, ready to be added to a multi handle; nothing,
// with the cause in `failure`, when it cannot be made. Reads the proxy and trusted
// roots from the environment at this moment.
ExchangeHandle prepareExchange(std::string& failure);
CURL* easyOf(const Exchange& exchange);

// Turns the transfer's end into the fetch's log lines and, when the status test
// passes, a new record that is written and held.
FetchResult finishExchange(Exchange& exchange, CURLcode code);
// What finishExchange found wrong, the secret masked; "" when nothing was.
const std::string& failureOf(const Exchange& exchange);

void logFetchStart();
// The error line of a request that failed without an answer.
void logRequestFailure(std::string_view cause);

// Writes the record to the token file and makes it the held token under one lock, so
// that after overlapping stores the file holds exactly the held token.
void storeToken(Token record);

// Told by the token file and the fetch: the observer's hooks, and the background
// refresh's schedule.
void noteTokenHeld(const Token& held);
void noteWriteFailed();
void noteFetchEnded(const FetchOutcome& outcome);

}  // namespace murla
