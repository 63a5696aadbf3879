/*
 * Runs a scripted OAuth service behind an HTTP proxy on the loopback address, so that a client can
 * be tested over real TLS without the network. A connection passes from the accept loop through
 * the CONNECT exchange and the TLS handshake into a loop that records each request, picks its
 * answer and writes it. Coroutines do this on a single thread owned by the fake, while tests queue
 * answers and read records from their own threads; one mutex guards what both sides touch.
 * Certificates, options and the listening port are settled before that thread starts and are read
 * without the lock.
 */
#include "fake_oauth.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace murla::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// ---- Certificates, made afresh for each fake so that no test trusts another's CA.

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Turns a failed setup step into an exception, so a broken fake stops the test where it is built
// rather than later as a puzzling handshake error.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("fake OAuth certificates: ") + what);
}

Pkey makeKey() {
    // The pointer takes ownership before the check, which can then throw without leaking anything.
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // The context tells OpenSSL where to look: "hash" is computed from the key of cert, and
    // "keyid" is copied from issuer. Both must therefore hold their data before this is called.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> ext(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, so ext still frees its own. The -1 appends, keeping the
    // extensions in the order of the calls.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// A certificate for `key`, signed by `issuerKey` as `issuer` (null: self-signed).
Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                     EVP_PKEY* issuerKey, bool isCa, const std::string& dnsName) {
    // Shared by all fakes in the process and atomic, so each certificate gets its own number even
    // if fakes are built on several threads.
    static std::atomic<long> serial{1};
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, the one that allows the extensions
    // added below.
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++) == 1, "serial");
    // Valid from an hour ago until 30 days ahead, so a small difference between clocks does not
    // make a fresh certificate look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    X509_NAME* subject = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0) == 1,
          "subject");
    // A self-signed certificate is its own issuer, which works because its subject was filled in
    // just above.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    // Needs the public key set earlier, and must come before the next line: for a self-signed
    // certificate the authority's key id is copied from this very extension.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host against this name; the common name is not enough for current
        // ones. A CA gets no such entry, so its dnsName is unused.
        addExtension(cert.get(), signer, NID_subject_alt_name, ("DNS:" + dnsName).c_str());
    }
    // Comes last because the signature covers all the fields and extensions above. X509_sign
    // returns the signature's length, hence the test for more than 0 rather than for 1.
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
          "X509_sign");
    return cert;
}

void writePem(const std::string& path, X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
    check(bio != nullptr, "BIO_new_file");
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
}

std::string makeTempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fake-oauth-XXXXXX").string();
    // mkdtemp replaces the X's in place, so after the call pattern holds the name of the directory
    // actually created.
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    return pattern;
}

// ---- Answers.

std::string gzipCompress(std::string_view data) {
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own format.
    check(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK,
          "deflateInit2");
    // Room for the worst case, so that a single deflate call with Z_FINISH can complete; the
    // string is cut to the real length afterwards.
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Checked after deflateEnd, so the stream's memory is released on failure as well.
    check(result == Z_STREAM_END, "deflate");
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter since tolower is undefined for negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return true;
    }
    return false;
}

// Builds the exact bytes to send. Headers given by the test win over those added here, so a test
// can script a Content-Length that does not fit the body.
std::string rawAnswer(const FakeAnswer& answer) {
    HeaderList headers = answer.headers;
    const std::string body = answer.gzip ? gzipCompress(answer.body) : answer.body;
    if (answer.gzip && !hasHeader(headers, "Content-Encoding")) {
        headers.emplace_back("Content-Encoding", "gzip");
    }
    if (answer.contentLength && !hasHeader(headers, "Content-Length")) {
        // Counts the bytes as sent, that is after compression. With contentLength off and no such
        // header scripted, the client has to find the end of the body by other means, such as the
        // connection closing.
        headers.emplace_back("Content-Length", std::to_string(body.size()));
    }
    if (answer.close && !hasHeader(headers, "Connection"))
        headers.emplace_back("Connection", "close");
    std::string raw = answer.statusLine + "\r\n";
    for (const auto& [key, value] : headers)
        raw += key + ": " + value + "\r\n";
    raw += "\r\n";
    raw += body;
    return raw;
}

constexpr std::string_view kProviderAuthority = "aip.baidubce.com:443";

}  // namespace

// Finds the first field of that name in a form body and returns its value as sent, without
// percent-decoding. An absent field and an empty one both give "".
std::string formValue(std::string_view body, std::string_view name) {
    while (!body.empty()) {
        const std::size_t end = std::min(body.find('&'), body.size());
        const std::string_view field = body.substr(0, end);
        // The '=' must follow the name directly, so "client_id" does not match "client_id_x=1";
        // the size check keeps that index inside the field.
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == '=') {
            return std::string(field.substr(name.size() + 1));
        }
        // Drops the field and its '&'. In "a=1&b=2", end is 3 and 4 characters go, leaving "b=2";
        // then end is 3 again, and min keeps the removal at 3, as no '&' follows.
        body.remove_prefix(std::min(end + 1, body.size()));
    }
    return {};
}

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. The expiry
// is written as a number, not a string.
FakeAnswer tokenAnswer(std::string_view accessToken, std::int64_t expiresIn,
                       std::string_view refreshToken) {
    FakeAnswer answer;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = "{\"refresh_token\":\"" + std::string(refreshToken) +
                  "\",\"expires_in\":" + std::to_string(expiresIn) +
                  ",\"scope\":\"public\",\"access_token\":\"" + std::string(accessToken) + "\"}";
    return answer;
}

FakeAnswer providerFailure() {
    FakeAnswer answer;
    answer.statusLine = "HTTP/1.1 500 Internal Server Error";
    answer.body = "scripted failure";
    return answer;
}

FakeAnswer redirectAnswer(int code, std::string_view location) {
    static const std::pair<int, const char*> kPhrases[] = {{301, "Moved Permanently"},
                                                           {302, "Found"},
                                                           {303, "See Other"},
                                                           {307, "Temporary Redirect"},
                                                           {308, "Permanent Redirect"}};
    // Kept for a code that is not in the table, so any code gives a complete status line; 302
    // gives "HTTP/1.1 302 Found".
    std::string phrase = "Redirect";
    for (const auto& [known, text] : kPhrases) {
        if (known == code) phrase = text;
    }
    FakeAnswer answer;
    answer.statusLine = "HTTP/1.1 " + std::to_string(code) + " " + phrase;
    answer.headers = {{"Location", std::string(location)}};
    return answer;
}

struct FakeOAuthState {
    FakeOAuthOptions options;
    std::string directory;
    std::string caFile;
    std::string caDir;
    // The TLS context must outlive every stream, so it is declared before the io_context.
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    int port = 0;
    std::thread thread;

    // Guards the members below it. It is not recursive, so requestCount and nextAnswer must not be
    // called while it is held.
    mutable std::mutex mutex;
    std::deque<FakeAnswer> script;
    std::vector<std::pair<std::string, std::deque<FakeAnswer>>> scriptsByClient;
    FakeAnswer fallback;
    std::vector<FakeRequest> requests;
    std::vector<std::string> connectTargets;
    std::vector<std::vector<std::string>> alpnOffers;
    int connections = 0;

    // The requesting client's own script first, then the shared one.
    FakeAnswer nextAnswer(const std::string& body) {
        std::lock_guard lock(mutex);
        for (auto& [clientId, answers] : scriptsByClient) {
            // A client whose own script has run out is passed over and falls through to the shared
            // script.
            if (answers.empty() || formValue(body, "client_id") != clientId) continue;
            FakeAnswer answer = std::move(answers.front());
            answers.pop_front();
            return answer;
        }
        // The fallback is copied, not used up, so it serves any number of requests.
        if (script.empty()) return fallback;
        FakeAnswer answer = std::move(script.front());
        script.pop_front();
        return answer;
    }

    std::size_t requestCount() const {
        std::lock_guard lock(mutex);
        return requests.size();
    }
};

namespace {

// Makes the CA that clients are told to trust, a second CA that is never written to disk, and the
// server's certificate from one of them. It must finish before the first handshake, which reads
// the context filled here.
void setUpCertificates(FakeOAuthState& state) {
    const Pkey caKey = makeKey();
    const Cert ca = makeCertificate(caKey.get(), "Murla Test CA", nullptr, nullptr, true, "");
    const Pkey strangerKey = makeKey();
    const Cert stranger =
        makeCertificate(strangerKey.get(), "Untrusted Test CA", nullptr, nullptr, true, "");

    const Pkey serverKey = makeKey();
    Cert server;
    switch (state.options.certificate) {
        case FakeCertificate::kProvider:
            server = makeCertificate(serverKey.get(), std::string(kProviderHost), ca.get(),
                                     caKey.get(), false, std::string(kProviderHost));
            break;
        // Signed by the right CA for the wrong name, so that the host check is what has to refuse
        // it.
        case FakeCertificate::kOtherHost:
            server = makeCertificate(serverKey.get(), "other.example", ca.get(), caKey.get(), false,
                                     "other.example");
            break;
        // The right name from the CA that is in neither caFile nor caDir, so that the chain check
        // is what has to refuse it.
        case FakeCertificate::kUntrustedCa:
            server = makeCertificate(serverKey.get(), std::string(kProviderHost), stranger.get(),
                                     strangerKey.get(), false, std::string(kProviderHost));
            break;
    }

    state.directory = makeTempDirectory();
    state.caFile = state.directory + "/ca.pem";
    writePem(state.caFile, ca.get());
    state.caDir = state.directory + "/certs";
    std::filesystem::create_directory(state.caDir);
    char hashName[32];
    // OpenSSL looks up a CA in a directory by file name: the subject's hash as eight hex digits,
    // then ".0" for the first certificate with that hash. Under another name the CA would not be
    // found.
    std::snprintf(hashName, sizeof hashName, "/%08lx.0", X509_subject_name_hash(ca.get()));
    writePem(state.caDir + hashName, ca.get());

    SSL_CTX* context = state.tls.native_handle();
    // The context takes its own references to the certificate and the key, so the local pointers
    // may free theirs on return.
    check(SSL_CTX_use_certificate(context, server.get()) == 1, "SSL_CTX_use_certificate");
    check(SSL_CTX_use_PrivateKey(context, serverKey.get()) == 1, "SSL_CTX_use_PrivateKey");
    // OpenSSL calls this during a handshake, on the fake's thread, when the client sends an ALPN
    // list. A client that sends none leaves no entry in alpnOffers.
    SSL_CTX_set_alpn_select_cb(
        context,
        [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
           unsigned int inLength, void* arg) -> int {
            auto& self = *static_cast<FakeOAuthState*>(arg);
            std::vector<std::string> offered;
            bool http11 = false;
            // The list is a run of names, each after a byte with its length. For h2 and then
            // http/1.1, i goes 0, 3, 12, and 12 is the end.
            for (unsigned int i = 0; i < inLength;) {
                const unsigned length = in[i];
                // A length reaching past the end stops the reading; the names gathered so far are
                // still recorded.
                if (i + 1 + length > inLength) break;
                offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), length);
                if (offered.back() == "http/1.1") {
                    *out = in + i + 1;
                    *outLength = static_cast<unsigned char>(length);
                    http11 = true;
                }
                i += 1 + length;
            }
            {
                std::lock_guard lock(self.mutex);
                self.alpnOffers.push_back(std::move(offered));
            }
            // NOACK lets the handshake go on without an agreed protocol, so a client offering just
            // h2 still connects and its offer can be examined.
            return http11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
        },
        &state);
}

// Takes a plain socket or a TLS stream. The text is not copied, so it must live until the write is
// done; a temporary in the caller's co_await expression does.
asio::awaitable<void> writeText(auto& stream, std::string_view text) {
    co_await asio::async_write(stream, asio::buffer(text.data(), text.size()), asio::use_awaitable);
}

// Whether the requests that the answer waits for arrived in time.
asio::awaitable<bool> waitFor(FakeOAuthState& state, const FakeAnswer& answer) {
    asio::steady_timer timer(state.io);
    bool arrived = true;
    if (answer.waitForRequests > 0) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Counts all requests since the fake was built, including the one being answered, which is
        // recorded beforehand. With 2, the first request is held until a second arrives.
        while (state.requestCount() < answer.waitForRequests) {
            if (std::chrono::steady_clock::now() >= giveUp) {
                arrived = false;
                break;
            }
            // Waiting on a timer gives the thread back between looks. A blocking sleep would stop
            // the other connections, and the awaited request could never arrive.
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    if (answer.release) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The test holds the answer back until it sets this flag; the limit of 30 seconds keeps a
        // forgotten flag from hanging the run.
        while (!answer.release->load()) {
            if (std::chrono::steady_clock::now() >= giveUp) {
                arrived = false;
                break;
            }
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    // The delay starts once the other waits are over, so it adds to them.
    if (answer.delay.count() > 0) {
        timer.expires_after(answer.delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return arrived;
}

asio::awaitable<void> serveTunnel(FakeOAuthState& state, asio::ssl::stream<tcp::socket>& stream,
                                  int connection) {
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    // Lives outside the loop because a read may take in the beginning of the next request, which
    // the next round must find here.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, so each round needs a new one. The body limit is
        // lifted and headers may take up to 1 MiB, so large requests reach the test rather than
        // fail here.
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        parser.header_limit(1 << 20);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        const auto& message = parser.get();
        FakeRequest request;
        request.connection = connection;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.version = message.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        }
        request.body = message.body();
        {
            // Recorded before an answer is chosen or awaited, so a test can see a request that is
            // still unanswered.
            std::lock_guard lock(state.mutex);
            state.requests.push_back(std::move(request));
        }
        // Taken before the waiting, so scripted answers go out to requests in the order they
        // arrived, even if a later one is finished first.
        FakeAnswer answer = state.nextAnswer(message.body());
        // A wait that timed out replaces the scripted answer with a 503 that says why, rather than
        // sending it as if all had gone to plan.
        if (!co_await waitFor(state, answer)) {
            answer = FakeAnswer{};
            answer.statusLine = "HTTP/1.1 503 Service Unavailable";
            answer.body = "fake OAuth service: the awaited requests did not arrive";
        }
        // Returning destroys the stream and closes the connection, so the client sees it end
        // without a single byte of an answer.
        if (answer.noAnswer) co_return;
        co_await writeText(stream, rawAnswer(answer));
        if (answer.close) co_return;
    }
}

asio::awaitable<void> serveProxyConnection(FakeOAuthState& state, tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> connect;
    co_await http::async_read(socket, buffer, connect, asio::use_awaitable);
    const std::string target(connect.target());
    int connection = 0;
    {
        // Noted before the target is judged, so refused attempts are recorded too. Connection
        // numbers start at 1.
        std::lock_guard lock(state.mutex);
        state.connectTargets.push_back(target);
        connection = ++state.connections;
    }
    if (connect.method() != http::verb::connect || target != kProviderAuthority ||
        state.options.refuseConnect) {
        co_await writeText(
            socket, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        co_return;
    }
    co_await writeText(socket, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (state.options.stallHandshake) {
        // Take the client's hello and stay silent until it gives up and closes.
        char sink[4096];
        // Ends by exception: the read fails once the client closes, and that takes the coroutine
        // down with its socket.
        for (;;)
            co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), state.tls);
    // The stream stays in this coroutine's frame while serveTunnel refers to it, so the call has
    // to be awaited here.
    co_await serveTunnel(state, stream, connection);
}

asio::awaitable<void> acceptLoop(FakeOAuthState& state) {
    for (;;) {
        tcp::socket socket = co_await state.acceptor.async_accept(asio::use_awaitable);
        // Each connection runs as its own coroutine, so one that is waiting does not keep others
        // from being accepted. The empty handler swallows its exception: a client hanging up or
        // rejecting the certificate ends that connection alone.
        asio::co_spawn(state.io, serveProxyConnection(state, std::move(socket)),
                       [](std::exception_ptr) {});
    }
}

}  // namespace

FakeOAuth::FakeOAuth(FakeOAuthOptions options) : state_(std::make_unique<FakeOAuthState>()) {
    FakeOAuthState& state = *state_;
    state.options = options;
    state.fallback.statusLine = "HTTP/1.1 500 Internal Server Error";
    state.fallback.body = "fake OAuth service: no scripted answer left";
    // Done before the thread exists: if it throws, there is nothing to stop or join.
    setUpCertificates(state);

    // Port 0 lets the system pick a free one, so fakes can run side by side; the number is read
    // back after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state.acceptor.open(endpoint.protocol());
    state.acceptor.set_option(tcp::acceptor::reuse_address(true));
    state.acceptor.bind(endpoint);
    state.acceptor.listen();
    state.port = state.acceptor.local_endpoint().port();
    // Spawned before the thread starts, since run() returns at once when the io_context has no
    // work.
    asio::co_spawn(state.io, acceptLoop(state), [](std::exception_ptr) {});
    state.thread = std::thread([&state] { state.io.run(); });
}

// The order matters: stop makes run() return, and join waits for the thread to leave the state
// before it is destroyed. Connections still suspended are dropped unanswered.
FakeOAuth::~FakeOAuth() {
    state_->io.stop();
    state_->thread.join();
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing out of a
    // destructor.
    std::filesystem::remove_all(state_->directory, ignored);
}

int FakeOAuth::port() const {
    return state_->port;
}

std::string FakeOAuth::proxyUrl() const {
    // Plain http, because TLS starts inside the tunnel, after the CONNECT.
    return "http://127.0.0.1:" + std::to_string(port());
}

// The reference, like the file it names, lasts as long as the fake.
const std::string& FakeOAuth::caFile() const {
    return state_->caFile;
}

const std::string& FakeOAuth::caDir() const {
    return state_->caDir;
}

void FakeOAuth::enqueue(FakeAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(answer));
}

// Queues an answer for requests whose form body carries this client_id, so clients running at the
// same time each get their own script whatever order they arrive in.
void FakeOAuth::enqueueFor(std::string_view clientId, FakeAnswer answer) {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, answers] : state_->scriptsByClient) {
        // An entry whose answers are used up stays in the list and is filled again here, so there
        // is one per client.
        if (id == clientId) {
            answers.push_back(std::move(answer));
            return;
        }
    }
    state_->scriptsByClient.emplace_back(std::string(clientId), std::deque<FakeAnswer>{});
    state_->scriptsByClient.back().second.push_back(std::move(answer));
}

void FakeOAuth::setFallback(FakeAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->fallback = std::move(answer);
}

// Returns a copy made under the lock, so a test can walk through it while the fake goes on
// recording; later requests need another call.
std::vector<FakeRequest> FakeOAuth::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<std::string> FakeOAuth::connectTargets() const {
    std::lock_guard lock(state_->mutex);
    return state_->connectTargets;
}

// One list per handshake that carried an offer, with the names in the client's order of
// preference.
std::vector<std::vector<std::string>> FakeOAuth::alpnOffers() const {
    std::lock_guard lock(state_->mutex);
    return state_->alpnOffers;
}

}  // namespace murla::test
