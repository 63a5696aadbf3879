#include <curl/curl.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logging.h"
#include "token/form.h"
#include "token/proxy.h"
#include "token/redact.h"
#include "token/token.h"

namespace murla {
namespace {

constexpr const char* kAddress = "https://aip.baidubce.com/oauth/2.0/token";
constexpr std::string_view kHost = "aip.baidubce.com";
constexpr int kPort = 443;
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
struct ShareCleanup {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// The library's process-wide state: global initialisation, and one connection cache
// that every fetch shares so that a kept-alive connection serves the next fetch.
// Fetches take the cache's lock only for its bookkeeping, never across the wait for
// the provider.
struct CurlLibrary {
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::unique_ptr<CURLSH, ShareCleanup> share;
    std::string userAgent;
    bool ready = false;

    CurlLibrary() {
        // Initialised before the share exists, so its cleanup at exit runs first.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
        userAgent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
        share.reset(curl_share_init());
        if (share == nullptr) return;
        ready =
            curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &lockShared) == CURLSHE_OK &&
            curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &unlockShared) == CURLSHE_OK &&
            curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
            curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
    }
    ~CurlLibrary() {
        share.reset();
        curl_global_cleanup();
    }
    CurlLibrary(const CurlLibrary&) = delete;
    CurlLibrary& operator=(const CurlLibrary&) = delete;

    static void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<CurlLibrary*>(self)->locks.at(data).lock();
    }
    static void unlockShared(CURL*, curl_lock_data data, void* self) {
        static_cast<CurlLibrary*>(self)->locks.at(data).unlock();
    }
};

CurlLibrary& curlLibrary() {
    static CurlLibrary library;
    return library;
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
};

// The watch of the fetch running on this thread: OpenSSL's callback has no room for
// one of its own, and a handshake runs on the thread of the fetch that opens it.
thread_local HandshakeWatch* currentHandshake = nullptr;

void onTlsProgress(const SSL*, int where, int) {
    HandshakeWatch* watch = currentHandshake;
    if (watch == nullptr) return;
    if ((where & SSL_CB_HANDSHAKE_START) != 0) {
        watch->inProgress = true;
        watch->started = std::chrono::steady_clock::now();
    }
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) watch->inProgress = false;
}

CURLcode onTlsContext(CURL*, void* context, void*) {
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(context), &onTlsProgress);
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

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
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
    } else if (startsWithIgnoringCase(line, "location:")) {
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

// The secret leaves the process in the request body only: never echoed into the log,
// whether it comes back in an error text or in a provider's reply.
std::string withoutSecret(const std::string& text) {
    return redactSecret(text, clientSecret);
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

struct Exchange {
    CURLcode result = CURLE_OK;
    std::string cause;  // set when the request failed
    bool hasAnswer = false;
    Answer answer;
};

CURLcode configure(CURL* easy, const CurlLibrary& library, const std::string& form,
                   curl_slist* headers, char* errorBuffer, Answer& answer, HandshakeWatch& watch,
                   const std::string& proxy, const std::string& certFile,
                   const std::string& certDir) {
    OptionSetter set{easy};
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_NOSIGNAL, 1L);  // several fetches run on threads at once
    set(CURLOPT_SHARE, library.share.get());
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
    set(CURLOPT_SSL_CTX_FUNCTION, &onTlsContext)(CURLOPT_SSL_CTX_DATA, nullptr);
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

// The exchange with the provider. An answer comes back on success, after the redirect
// limit (with an empty body) and when the body could not be read to its end (with what
// was read); every other failure comes without one.
Exchange postForm(const std::string& form) {
    Exchange exchange;
    CurlLibrary& library = curlLibrary();
    if (!library.ready) {
        exchange.result = CURLE_FAILED_INIT;
        exchange.cause = curl_easy_strerror(exchange.result);
        return exchange;
    }
    const std::string proxy = chooseProxy(kHost, kPort, processEnvironment);
    const std::string certFile = processEnvironment("SSL_CERT_FILE");
    const std::string certDir = processEnvironment("SSL_CERT_DIR");

    char errorBuffer[CURL_ERROR_SIZE] = {};
    HandshakeWatch watch;
    Easy easy(curl_easy_init());
    // libcurl would add "Accept: */*" and, for larger bodies, "Expect: 100-continue".
    Slist headers(curl_slist_append(nullptr, "Accept:"));
    if (headers != nullptr) curl_slist_append(headers.get(), "Expect:");
    if (easy == nullptr || headers == nullptr) {
        exchange.result = CURLE_OUT_OF_MEMORY;
    } else {
        exchange.result = configure(easy.get(), library, form, headers.get(), errorBuffer,
                                    exchange.answer, watch, proxy, certFile, certDir);
        if (exchange.result == CURLE_OK) {
            currentHandshake = &watch;
            exchange.result = curl_easy_perform(easy.get());
            currentHandshake = nullptr;
        }
    }
    if (exchange.result == CURLE_OK) {
        exchange.hasAnswer = true;
        return exchange;
    }
    exchange.cause = withoutSecret(causeOf(exchange.result, errorBuffer, watch));
    const Answer& answer = exchange.answer;
    if (exchange.result == CURLE_TOO_MANY_REDIRECTS) {
        exchange.answer.body.clear();
        exchange.hasAnswer = true;
    } else if (answer.headersComplete && !answer.hasLocation &&
               exchange.result != CURLE_OPERATION_TIMEDOUT &&
               exchange.result != CURLE_ABORTED_BY_CALLBACK) {
        // The answer arrived and only its body failed: what was read is the body.
        exchange.cause.clear();
        exchange.result = CURLE_OK;
        exchange.hasAnswer = true;
    }
    return exchange;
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

void fetchToken() {
    logging::info("Start fetching token");
    const FormField fields[] = {{"client_id", clientId},
                                {"client_secret", clientSecret},
                                {"grant_type", "client_credentials"}};
    const Exchange exchange = postForm(encodeForm(fields));
    if (exchange.result != CURLE_OK) {
        logging::error(std::string(kRequestFailed) + "Post " + kAddress + ": " + exchange.cause);
    }
    if (!exchange.hasAnswer) return;

    if (!passesStatusTest(exchange.answer.statusLine)) {
        logging::error(std::string(kNotSuccess) + withoutSecret(exchange.answer.body));
        return;
    }
    Token record;
    if (const auto decodingError = decodeToken(exchange.answer.body, record)) {
        logging::warning("Unmarshal json failed: " + *decodingError);
    }
    record.BaseTime = now();
    record.ExpiresTime = expiryAfter(record.BaseTime, record.ExpiresIn);
    writeToFile(record);
    token.store(std::make_shared<const Token>(std::move(record)));
}

}  // namespace murla
