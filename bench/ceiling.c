/* The ceiling for bench/run: a throwaway server that makes exactly Murla's system calls
 * for GET /api/token and answers with the same bytes, and does nothing else. What it
 * reaches on the same cores is the most any server making those calls can reach there.
 *
 * Per kept request: one read, one sendmsg of head and body, one write of an access-log
 * line of Murla's length to standard output. Per new connection: accept4 and a read at
 * once, epoll_ctl only when that read found nothing, the answer and its line, then an
 * ioctl(SIOCOUTQ) and the close (or, with bytes still unacknowledged, a half-close and
 * the reading to the client's end). N threads each run an epoll loop of their own and
 * all watch one listening socket with EPOLLEXCLUSIVE, as Murla's io threads do.
 *
 *   murla_bench_ceiling --port P [--threads N]
 *
 * The request's bytes are not checked beyond finding each head's end and a
 * "Connection: close" in it: wrk's requests are all alike. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kReadSize = 64 * 1024, kEvents = 128, kAccepts = 8, kHeld = 1024, kMaxFds = 1 << 20 };

static const char kBody[] = "{\"Token\":\"stored-token\",\"ExpiresTime\":32472144000}\n";
static const char kHeadStart[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: ";
/* Then "Mon, 04 Jan 2027 16:27:48 GMT" (29 bytes), and one of these. */
static const char kHeadKept[] = "\r\nContent-Length: 51\r\n\r\n";
static const char kHeadClose[] = "\r\nContent-Length: 51\r\nConnection: close\r\n\r\n";
/* Murla's line for this request, 88 bytes: "[MURLA] 2027/01/04 - 16:27:48" and the rest. */
static const char kLineRest[] = " | 200 |       7.902\xc2\xb5s | 127.0.0.1 |   GET     /api/token\n";

struct Connection {
    int held;      /* bytes of an unfinished head */
    int watched;   /* in the epoll set */
    int lingering; /* half-closed: read to the client's end */
    char bytes[kHeld];
};

static struct Connection** connections; /* by descriptor, made at the first use */
static int listener;

struct Thread {
    int epoll;
    char* input;
    time_t second;
    char kept[256], closing[256], line[128];
    size_t keptSize, closingSize, lineSize;
};

static void makeTexts(struct Thread* t, time_t second) {
    struct tm parts;
    char date[64], prefix[64];
    gmtime_r(&second, &parts);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    strftime(prefix, sizeof prefix, "[MURLA] %Y/%m/%d - %H:%M:%S", &parts);
    t->keptSize = (size_t)snprintf(t->kept, sizeof t->kept, "%s%s%s", kHeadStart, date, kHeadKept);
    t->closingSize =
        (size_t)snprintf(t->closing, sizeof t->closing, "%s%s%s", kHeadStart, date, kHeadClose);
    t->lineSize = (size_t)snprintf(t->line, sizeof t->line, "%s%s", prefix, kLineRest);
    t->second = second;
}

static struct Connection* connectionOf(int fd) {
    if (connections[fd] == NULL) connections[fd] = calloc(1, sizeof(struct Connection));
    return connections[fd];
}

static void finish(struct Thread* t, int fd, struct Connection* c) {
    (void)t;
    c->held = c->watched = c->lingering = 0;
    close(fd);
}

static void watch(struct Thread* t, int fd, struct Connection* c) {
    struct epoll_event event = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                                .data.fd = fd};
    if (c->watched) return;
    c->watched = 1;
    if (epoll_ctl(t->epoll, EPOLL_CTL_ADD, fd, &event) != 0) finish(t, fd, c);
}

/* One answer and its line; 0 when the connection is done with. */
static int answer(struct Thread* t, int fd, struct Connection* c, int closing) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != t->second) makeTexts(t, now.tv_sec);
    struct iovec parts[2] = {
        {.iov_base = closing ? t->closing : t->kept,
         .iov_len = closing ? t->closingSize : t->keptSize},
        {.iov_base = (void*)kBody, .iov_len = sizeof kBody - 1},
    };
    struct msghdr message = {.msg_iov = parts, .msg_iovlen = 2};
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    (void)!write(1, t->line, t->lineSize);
    if (sent != (ssize_t)(parts[0].iov_len + parts[1].iov_len)) {
        finish(t, fd, c);
        return 0;
    }
    if (!closing) return 1;
    int unacknowledged = 0;
    if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged > 0) {
        shutdown(fd, SHUT_WR);
        c->lingering = 1;
        watch(t, fd, c);
        return 1;
    }
    finish(t, fd, c);
    return 0;
}

/* Answers every whole head in `data`; what is left of an unfinished one is held. */
static int serve(struct Thread* t, int fd, struct Connection* c, const char* data, size_t size) {
    for (;;) {
        const char* end = memmem(data, size, "\r\n\r\n", 4);
        if (end == NULL) break;
        const size_t head = (size_t)(end - data) + 4;
        const int closing = memmem(data, head, "\r\nConnection: close", 19) != NULL;
        if (!answer(t, fd, c, closing) || closing) return 0;
        data += head;
        size -= head;
    }
    if (size > (size_t)kHeld) {
        finish(t, fd, c);
        return 0;
    }
    memmove(c->bytes, data, size);
    c->held = (int)size;
    return 1;
}

/* Reads while the socket has bytes: a short read drained it, as Murla takes it. */
static void readFrom(struct Thread* t, int fd, struct Connection* c) {
    for (;;) {
        const ssize_t n = read(fd, t->input, kReadSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            finish(t, fd, c);
            return;
        }
        if (!c->lingering) {
            size_t size = (size_t)n;
            const char* data = t->input;
            if (c->held > 0) {
                if (c->held + n > kHeld) {
                    finish(t, fd, c);
                    return;
                }
                memcpy(c->bytes + c->held, t->input, (size_t)n);
                size = (size_t)(c->held + n);
                data = c->bytes;
            }
            if (!serve(t, fd, c, data, size)) return;
        }
        if (n < kReadSize) return;
    }
}

static void acceptSome(struct Thread* t) {
    for (int taken = 0; taken < kAccepts;) {
        const int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++taken;
        if (fd >= kMaxFds) {
            close(fd);
            continue;
        }
        struct Connection* c = connectionOf(fd);
        const ssize_t n = read(fd, t->input, kReadSize);
        if (n < 0 && errno == EAGAIN) {
            watch(t, fd, c);
            continue;
        }
        if (n <= 0) {
            finish(t, fd, c);
            continue;
        }
        if (serve(t, fd, c, t->input, (size_t)n)) watch(t, fd, c);
    }
}

static void* run(void* argument) {
    struct Thread* t = argument;
    struct epoll_event events[kEvents];
    for (;;) {
        const int count = epoll_wait(t->epoll, events, kEvents, -1);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                acceptSome(t);
            } else if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                readFrom(t, fd, connections[fd]);
            }
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    int port = 0, threads = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--threads") == 0) threads = atoi(argv[i + 1]);
    }
    if (port <= 0 || threads <= 0) {
        fprintf(stderr, "usage: murla_bench_ceiling --port P [--threads N]\n");
        return 2;
    }
    connections = calloc(kMaxFds, sizeof *connections);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        perror("murla_bench_ceiling: listen");
        return 1;
    }
    pthread_t ids[64];
    if (threads > 64) threads = 64;
    for (int i = 0; i < threads; ++i) {
        struct Thread* t = calloc(1, sizeof *t);
        t->epoll = epoll_create1(EPOLL_CLOEXEC);
        t->input = malloc(kReadSize);
        t->second = -1;
        struct epoll_event event = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.fd = listener};
        epoll_ctl(t->epoll, EPOLL_CTL_ADD, listener, &event);
        pthread_create(&ids[i], NULL, run, t);
    }
    pthread_join(ids[0], NULL);
    return 0;
}
