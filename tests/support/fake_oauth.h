#pragma once
// A stand-in for the provider's OAuth token service, reached exactly as the real one
// is: an HTTP proxy on 127.0.0.1 that accepts CONNECT to the provider's host and port
// 443, terminates TLS with a certificate from a CA made at start-up, and answers the
// tunnelled HTTP/1.1 requests from a per-test script. It never connects anywhere.
//
// A client reaches it with HTTPS_PROXY=proxyUrl() and SSL_CERT_FILE=caFile() (or
// SSL_CERT_DIR=caDir()).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murla::test {

inline constexpr std::string_view kProviderHost = "aip.baidubce.com";
inline constexpr std::string_view kProviderUrl = "https://aip.baidubce.com/oauth/2.0/token";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer, written byte for byte as described.
struct FakeAnswer {
    std::string statusLine = "HTTP/1.1 200 OK";  // without the line end
    HeaderList headers;
    std::string body;
    bool gzip = false;          // send the body gzip-compressed with Content-Encoding: gzip
    bool contentLength = true;  // add Content-Length for the bytes sent (unless given)
    std::chrono::milliseconds delay{0};  // wait this long before answering
    // Hold the answer until this many requests have arrived in all; when they have not
    // within 30 s, answer "HTTP/1.1 503 Service Unavailable" instead.
    std::size_t waitForRequests = 0;
    // When given, hold the answer until the test sets it to true (at most 30 s, as above).
    std::shared_ptr<std::atomic<bool>> release;
    bool close = false;     // close the connection after the answer
    bool noAnswer = false;  // close the connection instead of answering
};

// Which certificate the TLS side presents.
enum class FakeCertificate {
    kProvider,     // for the provider's host, from the trusted test CA
    kOtherHost,    // from the trusted test CA, but for another host name
    kUntrustedCa,  // for the provider's host, from a CA the client does not trust
};

struct FakeOAuthOptions {
    FakeCertificate certificate = FakeCertificate::kProvider;
    bool refuseConnect = false;   // answer every CONNECT with 403
    bool stallHandshake = false;  // accept CONNECT, then never start TLS
};

struct FakeRequest {
    int connection = 0;  // which tunnel carried it, counted from 1
    std::string method;
    std::string target;
    std::string version;  // "HTTP/1.1"
    HeaderList headers;   // in the order received
    std::string body;

    // The first value of a header, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// A field's value in a form body as sent (not decoded); "" when absent.
std::string formValue(std::string_view body, std::string_view name);

// Answers for the common cases.
FakeAnswer tokenAnswer(std::string_view accessToken, std::int64_t expiresIn,
                       std::string_view refreshToken = "refresh");
FakeAnswer redirectAnswer(int code, std::string_view location = kProviderUrl);
// A refusal: 500 with the body "scripted failure".
FakeAnswer providerFailure();

struct FakeOAuthState;

class FakeOAuth {
  public:
    explicit FakeOAuth(FakeOAuthOptions options = {});
    ~FakeOAuth();  // stops the server thread and closes every connection
    FakeOAuth(const FakeOAuth&) = delete;
    FakeOAuth& operator=(const FakeOAuth&) = delete;

    int port() const;
    std::string proxyUrl() const;       // http://127.0.0.1:<port>
    const std::string& caFile() const;  // PEM of the trusted test CA
    const std::string& caDir() const;   // the same CA as a hashed directory

    // Answers are used in order; once they run out, every request gets the fallback.
    void enqueue(FakeAnswer answer);
    // Answers for the requests whose form names this client_id, used in order before
    // the shared ones: for clients whose requests may come in any order.
    void enqueueFor(std::string_view clientId, FakeAnswer answer);
    void setFallback(FakeAnswer answer);  // default: 500 with a short text body

    std::vector<FakeRequest> requests() const;
    std::vector<std::string> connectTargets() const;  // every CONNECT, refused ones too
    // The ALPN protocols offered in each TLS handshake, e.g. {"h2", "http/1.1"}.
    std::vector<std::vector<std::string>> alpnOffers() const;

  private:
    std::unique_ptr<FakeOAuthState> state_;
};

}  // namespace murla::test
