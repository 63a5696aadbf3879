#include "token/fetch.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "logging/logging.h"
#include "token/fetch_settings.h"
#include "token/form.h"
#include "token/instant.h"
#include "token/redact.h"
#include "token/token_file.h"
#include "token/token_json.h"
#include "token/token_record.h"

namespace murla {
namespace {

constexpr const char* kAddress = "https://aip.baidubce.com/oauth/2.0/token";
constexpr std::string_view kRequestFailed = "Fetch Baidu access token failed";
constexpr std::string_view kNotSuccess = "The response of fetch Baidu access token not success: ";
constexpr std::string_view kRedirectLimitCause = "stopped after 10 redirects";

constexpr long kConnectSeconds = 30;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr std::string_view kHandshakeTimeoutCause = "TLS handshake timed out after 10 seconds";
constexpr long kExchangeSeconds = 60;
constexpr long kIdleReuseSeconds = 90;
// Ten requests in all: the first one and nine followed redirects.
constexpr long kMaxRedirects = 9;

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// The library's process-wide state. Never torn down: the fetch thread may still be
// inside libcurl while the process exits. Every fetch runs in the fetch thread's one
// multi handle, whose connection cache lets a kept-alive connection serve the next.
struct CurlLibrary {
    std::string userAgent;
    bool ready = false;
};

const CurlLibrary& curlLibrary() {
    static const CurlLibrary* const library = [] {
        auto* made = new CurlLibrary;
        if (curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {
            made->userAgent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
            made->ready = true;
        }
        return made;
    }();
    return *library;
}

// What the provider answered; with redirects, the last answer wins.
struct Answer {
    std::string statusLine;  // without its line end
    std::string body;        // decompressed
    bool headersComplete = false;
    bool hasLocation = false;
};

// libcurl bounds the whole connect phase (TCP, proxy tunnel and TLS) with one limit;
// the handshake's own, shorter limit is kept here, from OpenSSL's progress reports and
// libcurl's progress calls, which continue while a connection is being set up.
struct HandshakeWatch {
    bool inProgress = false;
    bool timedOut = false;
    std::chrono::steady_clock::time_point started;
    SSL_CTX* context = nullptr;  // the connection's, while it points back here
};

// Many handshakes run at once on the fetch thread, each on a connection (and TLS
// context) of its own: the context carries its transfer's watch. A connection outlives
// its transfer in the cache, so the link is cut from whichever side goes first.
void forgetWatch(void*, void* watch, CRYPTO_EX_DATA*, int, long, void*) {
    if (watch != nullptr) static_cast<HandshakeWatch*>(watch)->context = nullptr;
}

int watchIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &forgetWatch);
    return index;
}

void detachWatch(HandshakeWatch& watch) {
    if (watch.context != nullptr) SSL_CTX_set_ex_data(watch.context, watchIndex(), nullptr);
    watch.context = nullptr;
}

void onTlsProgress(const SSL* ssl, int where, int) {
    auto* watch =
        static_cast<HandshakeWatch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), watchIndex()));
    if (watch == nullptr) return;
    if ((where & SSL_CB_HANDSHAKE_START) != 0) {
        watch->inProgress = true;
        watch->started = std::chrono::steady_clock::now();
    }
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) watch->inProgress = false;
}

CURLcode onTlsContext(CURL*, void* sslContext, void* userdata) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    auto& watch = *static_cast<HandshakeWatch*>(userdata);
    detachWatch(watch);
    if (watchIndex() < 0 || SSL_CTX_set_ex_data(context, watchIndex(), &watch) != 1) {
        return CURLE_OUT_OF_MEMORY;
    }
    watch.context = context;
    SSL_CTX_set_info_callback(context, &onTlsProgress);
    // A renewal mostly waits for the provider's answer: its connection's record
    // buffers are not kept while it does, since thousands can be waiting at once.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    return CURLE_OK;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& watch = *static_cast<HandshakeWatch*>(userdata);
    if (watch.inProgress && std::chrono::steady_clock::now() - watch.started > kHandshakeLimit) {
        watch.timedOut = true;
        return 1;
    }
    return 0;
}

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto& answer = *static_cast<Answer*>(userdata);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer begins (a redirect's, or the final one): its body is what counts.
        answer.statusLine = std::string(withoutLineEnd(line));
        answer.body.clear();
        answer.headersComplete = false;
        answer.hasLocation = false;
    } else if (withoutLineEnd(line).empty()) {
        answer.headersComplete = true;
    } else if (constexpr std::string_view kLocation = "location:";
               boost::beast::iequals(line.substr(0, kLocation.size()), kLocation)) {
        answer.hasLocation = true;
    }
    return size * count;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* userdata) {
    static_cast<Answer*>(userdata)->body.append(data, size * count);
    return size * count;
}

// Over HTTP/1.x the reason phrase counts exactly as sent. HTTP/2 carries none and the
// standard phrase for 200 is "OK", so there the code alone decides.
bool passesStatusTest(std::string_view statusLine) {
    const auto blank = statusLine.find(' ');
    if (blank == std::string_view::npos) return false;
    const std::string_view version = statusLine.substr(0, blank);
    std::string_view status = statusLine.substr(blank + 1);
    if (version.starts_with("HTTP/1.")) return status == "200 OK";
    while (status.ends_with(' '))
        status.remove_suffix(1);
    return status == "200";
}

// Sets options in order until one fails, keeping the first failure.
struct OptionSetter {
    CURL* easy;
    CURLcode result = CURLE_OK;

    template <class Value>
    OptionSetter& operator()(CURLoption option, Value value) {
        if (result == CURLE_OK) result = curl_easy_setopt(easy, option, value);
        return *this;
    }
};

// Trusted roots: the system's, unless SSL_CERT_FILE or SSL_CERT_DIR names others, as
// OpenSSL-based tools read them. Verification itself is never relaxed.
void setTrustedRoots(OptionSetter& set, const std::string& certFile, const std::string& certDir) {
    set(CURLOPT_SSL_VERIFYPEER, 1L)(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L)(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (certFile.empty() && certDir.empty()) return;  // libcurl's built-in system store
    const char* file = certFile.empty() ? nullptr : certFile.c_str();
    const char* dir = certDir.empty() ? nullptr : certDir.c_str();
    set(CURLOPT_CAINFO, file)(CURLOPT_CAPATH, dir);
    set(CURLOPT_PROXY_CAINFO, file)(CURLOPT_PROXY_CAPATH, dir);
}

CURLcode configure(CURL* easy, const CurlLibrary& library, const std::string& form,
                   curl_slist* headers, char* errorBuffer, Answer& answer, HandshakeWatch& watch,
                   const std::string& proxy, const std::string& certFile,
                   const std::string& certDir) {
    OptionSetter set{easy};
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_NOSIGNAL, 1L);  // the fetch thread shares the process with the io threads
    set(CURLOPT_URL, kAddress);
    set(CURLOPT_PROTOCOLS_STR, "https")(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // POSTFIELDS implies "Content-Type: application/x-www-form-urlencoded", and libcurl
    // drops it with the body when a redirect turns the request into a GET.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    set(CURLOPT_POSTFIELDS, form.c_str());
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_USERAGENT, library.userAgent.c_str());
    set(CURLOPT_ACCEPT_ENCODING, "gzip")(CURLOPT_HTTP_CONTENT_DECODING, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    setTrustedRoots(set, certFile, certDir);
    // The proxy is chosen here, never by libcurl's own environment rules: an empty
    // CURLOPT_PROXY means direct, and an empty CURLOPT_NOPROXY stops libcurl reading
    // NO_PROXY itself.
    set(CURLOPT_PROXY, proxy.c_str())(CURLOPT_NOPROXY, "");
    set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP))(CURLOPT_HTTPPROXYTUNNEL, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // the proxy's status line is not the answer
    set(CURLOPT_FOLLOWLOCATION, 1L)(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_POSTREDIR, 0L);  // 301/302/303 continue as GET; 307/308 always repost
    set(CURLOPT_AUTOREFERER, 0L)(CURLOPT_UNRESTRICTED_AUTH, 0L);
    set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));  // no Authorization, ever
    set(CURLOPT_CONNECTTIMEOUT, kConnectSeconds)(CURLOPT_TIMEOUT, kExchangeSeconds);
    set(CURLOPT_SSL_CTX_FUNCTION, &onTlsContext)(CURLOPT_SSL_CTX_DATA, &watch);
    set(CURLOPT_NOPROGRESS, 0L)(CURLOPT_XFERINFOFUNCTION, &onProgress);
    set(CURLOPT_XFERINFODATA, &watch);
    set(CURLOPT_MAXAGE_CONN, kIdleReuseSeconds)(CURLOPT_FORBID_REUSE, 0L);
    set(CURLOPT_FRESH_CONNECT, 0L);
    set(CURLOPT_HEADERFUNCTION, &onHeaderLine)(CURLOPT_HEADERDATA, &answer);
    set(CURLOPT_WRITEFUNCTION, &onBodyData)(CURLOPT_WRITEDATA, &answer);
    return set.result;
}

std::string causeOf(CURLcode code, const char* errorBuffer, const HandshakeWatch& watch) {
    if (code == CURLE_TOO_MANY_REDIRECTS) return std::string(kRedirectLimitCause);
    if (code == CURLE_ABORTED_BY_CALLBACK && watch.timedOut) {
        return std::string(kHandshakeTimeoutCause);
    }
    const std::string_view detail = withoutLineEnd(errorBuffer);
    return detail.empty() ? curl_easy_strerror(code) : std::string(detail);
}

// The lifetime passes through a signed 64-bit count of nanoseconds, saturating at its
// ends rather than wrapping.
Instant expiryAfter(Instant base, std::int64_t lifetimeSeconds) {
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    std::int64_t lifetime = 0;
    if (__builtin_mul_overflow(lifetimeSeconds, kNanosPerSecond, &lifetime)) {
        lifetime = lifetimeSeconds > 0 ? INT64_MAX : INT64_MIN;
    }
    Instant expiry = base;
    expiry.unixSeconds += lifetime / kNanosPerSecond;
    std::int64_t nanos = base.nanos + lifetime % kNanosPerSecond;
    if (nanos < 0) {
        nanos += kNanosPerSecond;
        --expiry.unixSeconds;
    } else if (nanos >= kNanosPerSecond) {
        nanos -= kNanosPerSecond;
        ++expiry.unixSeconds;
    }
    expiry.nanos = static_cast<std::int32_t>(nanos);
    return expiry;
}

}  // namespace

// Everything one transfer needs, in one place that does not move while it runs.
struct Exchange {
    Easy easy;
    Slist headers;
    std::string form;
    std::string proxy;
    std::string certFile;
    std::string certDir;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    HandshakeWatch watch;
    Answer answer;

    ~Exchange() {
        easy.reset();
        detachWatch(watch);
    }
};

bool initCurl() {
    return curlLibrary().ready;
}

void ExchangeDelete::operator()(Exchange* exchange) const {
    delete exchange;
}

Result<ExchangeHandle> prepareExchange(const TokenKeeper& keeper) {
    const CurlLibrary& library = curlLibrary();
    if (!library.ready) {
        return Failure{curl_easy_strerror(CURLE_FAILED_INIT)};
    }
    ExchangeHandle exchange(new Exchange);
    const FormField fields[] = {{"client_id", keeper.clientId},
                                {"client_secret", keeper.clientSecret},
                                {"grant_type", "client_credentials"}};
    exchange->form = encodeForm(fields);
    const FetchSettings& settings = keeper.fetch;
    exchange->proxy = settings.proxy;
    exchange->certFile = settings.certFile;
    exchange->certDir = settings.certDir;
    exchange->easy.reset(curl_easy_init());
    // libcurl would add "Accept: */*" and, for larger bodies, "Expect: 100-continue".
    exchange->headers.reset(curl_slist_append(nullptr, "Accept:"));
    if (exchange->headers != nullptr &&
        curl_slist_append(exchange->headers.get(), "Expect:") == nullptr) {
        exchange->headers.reset();
    }
    if (exchange->easy == nullptr || exchange->headers == nullptr) {
        return Failure{curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
    }
    Exchange& e = *exchange;
    const CURLcode configured =
        configure(e.easy.get(), library, e.form, e.headers.get(), e.errorBuffer, e.answer, e.watch,
                  e.proxy, e.certFile, e.certDir);
    if (configured != CURLE_OK) {
        return Failure{withoutSecret(keeper, causeOf(configured, e.errorBuffer, e.watch))};
    }
    return exchange;
}

CURL* easyOf(const Exchange& exchange) {
    return exchange.easy.get();
}

void logFetchStart(const TokenKeeper& keeper) {
    logging::info(aboutOf(keeper), "Start fetching token");
}

void logRequestFailure(const TokenKeeper& keeper, std::string_view cause) {
    logging::error(aboutOf(keeper),
                   std::string(kRequestFailed) + "Post " + kAddress + ": " + std::string(cause));
}

// An answer counts on success, after the redirect limit (with an empty body) and when
// the body could not be read to its end (with what was read); every other failure
// comes without one.
ExchangeEnd finishExchange(TokenKeeper& keeper, Exchange& exchange, CURLcode code) {
    ExchangeEnd end;
    FetchOutcome& ended = end.outcome;
    Answer& answer = exchange.answer;
    bool hasAnswer = code == CURLE_OK;
    if (code != CURLE_OK) {
        if (code == CURLE_TOO_MANY_REDIRECTS) {
            answer.body.clear();
            hasAnswer = true;
        } else if (answer.headersComplete && !answer.hasLocation &&
                   code != CURLE_OPERATION_TIMEDOUT && code != CURLE_ABORTED_BY_CALLBACK) {
            // The answer arrived and only its body failed: what was read is the body.
            code = CURLE_OK;
            hasAnswer = true;
        }
    }
    if (code != CURLE_OK) {
        const std::string cause =
            withoutSecret(keeper, causeOf(code, exchange.errorBuffer, exchange.watch));
        logRequestFailure(keeper, cause);
        ended.failure = "Post " + std::string(kAddress) + ": " + cause;
    }
    if (!hasAnswer) return end;

    if (!passesStatusTest(answer.statusLine)) {
        const std::string body = withoutSecret(keeper, answer.body);
        logging::error(aboutOf(keeper), std::string(kNotSuccess) + body);
        if (ended.failure.empty()) {
            ended.failure = "answered \"" + answer.statusLine + "\": " + body;
        }
        if (code == CURLE_OK) ended.result = FetchResult::Rejected;
        return end;
    }
    Token record;
    const Result<void> decoded = decodeToken(answer.body, record);
    if (!decoded) {
        ended.failure = "Unmarshal json failed: " + decoded.failure().text;
        logging::warning(aboutOf(keeper), ended.failure);
    }
    record.BaseTime = now();
    record.ExpiresTime = expiryAfter(record.BaseTime, record.ExpiresIn);
    StoredToken stored = storeToken(keeper, std::move(record));
    if (!stored.written) noteWriteFailed(keeper);
    noteTokenHeld(keeper, stored.held->record);
    if (decoded) ended.result = FetchResult::Ok;
    end.held = std::move(stored.held);
    return end;
}

}  // namespace murla
