// Load for bench/run's case of a client pool that grows one connection at a time:
// opens the connections one after another, each asking once and waiting for its
// answer before the next is opened, then drives all of them, one request in flight on
// each, from a few threads for a while. A connection the server closes (nginx closes a
// kept one after 1,000 requests) is opened again at once, as wrk does.
//
//   murla_bench_one_by_one --port P --connections N --threads T --seconds S [--path /x]
//
// Prints one line: "requests R seconds S rps X p50_us A p99_us B errors E opened_s O
// reopened C".

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    int connections = 300;
    int threads = 4;
    int seconds = 4;
    std::string path = "/api/token";
};

struct Client {
    int fd = -1;
    std::string pending;  // bytes of the answer read so far
    Clock::time_point sent;
};

// The length of the first whole answer in `bytes`, or 0 while it is incomplete.
std::size_t answerLength(std::string_view bytes) {
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return 0;
    std::size_t body = 0;
    std::string head(bytes.substr(0, headEnd));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = head.find("\r\ncontent-length:");
    if (at != std::string::npos) {
        body = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    const std::size_t whole = headEnd + 4 + body;
    return bytes.size() >= whole ? whole : 0;
}

bool sendRequest(Client& client, const std::string& request) {
    client.sent = Clock::now();
    return ::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
}

// Connects, asks once and reads the whole answer, blocking; the socket is then made
// non-blocking for the drive.
bool openOne(Client& client, int port, const std::string& request) {
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client.fd < 0) return false;
    const int one = 1;
    ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    if (!sendRequest(client, request)) return false;
    char chunk[4096];
    while (answerLength(client.pending) == 0) {
        const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        client.pending.append(chunk, static_cast<std::size_t>(n));
    }
    client.pending.clear();
    return true;
}

struct Tally {
    std::uint64_t answers = 0;
    std::uint64_t errors = 0;
    std::uint64_t reopened = 0;
    std::vector<std::uint32_t> latenciesUs;
};

void watch(int epoll, Client& client) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &client;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, client.fd, &event);
}

// Replaces a connection the server ended with a new one, asked once already, and
// sends its next request.
bool reopen(int epoll, Client& client, int port, const std::string& request) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
    ::close(client.fd);
    client.pending.clear();
    if (!openOne(client, port, request)) return false;
    watch(epoll, client);
    return sendRequest(client, request);
}

void drive(std::vector<Client*> clients, const std::string& request, int port,
           Clock::time_point end, Tally& tally) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (Client* client : clients) {
        watch(epoll, *client);
        if (!sendRequest(*client, request)) ++tally.errors;
    }
    std::vector<epoll_event> events(256);
    char chunk[16384];
    while (Clock::now() < end) {
        const int count = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
        const auto now = Clock::now();
        for (int i = 0; i < count; ++i) {
            Client& client = *static_cast<Client*>(events[static_cast<std::size_t>(i)].data.ptr);
            const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                // Closed between answers: the server's choice, not a failure.
                if (n < 0 || !client.pending.empty()) ++tally.errors;
                ++tally.reopened;
                ++tally.answers;  // the new connection's first, read in openOne
                if (!reopen(epoll, client, port, request)) {
                    ++tally.errors;
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
                }
                continue;
            }
            client.pending.append(chunk, static_cast<std::size_t>(n));
            const std::size_t length = answerLength(client.pending);
            if (length == 0) continue;
            client.pending.erase(0, length);
            ++tally.answers;
            tally.latenciesUs.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - client.sent).count()));
            if (now < end && !sendRequest(client, request)) ++tally.errors;
        }
    }
    ::close(epoll);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--port") options.port = std::atoi(value);
        if (name == "--connections") options.connections = std::atoi(value);
        if (name == "--threads") options.threads = std::max(1, std::atoi(value));
        if (name == "--seconds") options.seconds = std::max(1, std::atoi(value));
        if (name == "--path") options.path = value;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    if (options.port <= 0) {
        std::fprintf(stderr, "usage: %s --port P [--connections N --threads T --seconds S]\n",
                     argv[0]);
        return 2;
    }
    const std::string request = "GET " + options.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<Client> clients(static_cast<std::size_t>(options.connections));
    const auto openStart = Clock::now();
    for (Client& client : clients) {
        if (!openOne(client, options.port, request)) {
            std::fprintf(stderr, "cannot open a connection: %s\n", std::strerror(errno));
            return 1;
        }
    }
    const double opened = std::chrono::duration<double>(Clock::now() - openStart).count();

    std::vector<Tally> tallies(static_cast<std::size_t>(options.threads));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options.seconds);
    for (int t = 0; t < options.threads; ++t) {
        std::vector<Client*> mine;
        for (std::size_t c = static_cast<std::size_t>(t); c < clients.size();
             c += static_cast<std::size_t>(options.threads)) {
            mine.push_back(&clients[c]);
        }
        threads.emplace_back(drive, std::move(mine), std::cref(request), options.port, end,
                             std::ref(tallies[static_cast<std::size_t>(t)]));
    }
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    Tally all;
    for (Tally& tally : tallies) {
        all.answers += tally.answers;
        all.errors += tally.errors;
        all.reopened += tally.reopened;
        all.latenciesUs.insert(all.latenciesUs.end(), tally.latenciesUs.begin(),
                               tally.latenciesUs.end());
    }
    std::sort(all.latenciesUs.begin(), all.latenciesUs.end());
    const auto at = [&](double share) -> std::uint32_t {
        if (all.latenciesUs.empty()) return 0;
        return all.latenciesUs[static_cast<std::size_t>(share * (all.latenciesUs.size() - 1))];
    };
    std::printf(
        "requests %llu seconds %.3f rps %.0f p50_us %u p99_us %u errors %llu opened_s %.3f "
        "reopened %llu\n",
        static_cast<unsigned long long>(all.answers), seconds, all.answers / seconds, at(0.50),
        at(0.99), static_cast<unsigned long long>(all.errors), opened,
        static_cast<unsigned long long>(all.reopened));
    for (Client& client : clients)
        ::close(client.fd);
    return 0;
}
