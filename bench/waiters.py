#!/usr/bin/env python3
"""Requests that wait for a change of the token (MURLA_WAIT_FOR_CHANGE=1), on one io thread.

    bench/waiters.py --murla build/murla --fake-oauth build/bench/murla_bench_fake_oauth

Starts the fake token service and Murla with one io thread, parks --waiters requests
(wait_for_change=true with the held tag), and reads the growth of Murla's resident
memory: the memory per waiter. Then, while wrk sends ordinary GET /api/token on one
keep-alive connection, the admin port renews the token: the time from the renewal's
request until the last waiter has its whole answer, and wrk's p99 and max over the
window, beside the same with the waiters parked and no change.
Prints one line per figure; every phase has a deadline.
"""

import argparse
import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as b  # noqa: E402


def parseArgs():
    parser = argparse.ArgumentParser()
    parser.add_argument("--murla", required=True)
    parser.add_argument("--fake-oauth", required=True)
    parser.add_argument("--waiters", type=int, default=10000)
    parser.add_argument("--deadline", type=float, default=60.0)
    return parser.parse_args()


def headerOf(head, name):
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            return value.strip().decode()
    return ""


def latencies(wrkOutput):
    """wrk's p99 and max latency, as it writes them."""
    p99 = re.search(r"^\s+99%\s+(\S+)", wrkOutput, re.M)
    summary = re.search(r"^\s+Latency\s+\S+\s+\S+\s+(\S+)", wrkOutput, re.M)
    return "p99 %s, max %s" % (p99.group(1) if p99 else "?", summary.group(1) if summary else "?")


def waitingNow(adminPort):
    status, body = b.httpGet(adminPort, "/metrics")
    found = re.search(rb"^murla_waiting_requests (\S+)$", body, re.M)
    return float(found.group(1)) if status == 200 and found else -1


def park(port, tag, count, deadline):
    """Opens `count` connections, each with one waiting request; returns them."""
    target = "/api/token?wait_for_change=true&last_etag=%s&timeout_sec=300" % urllib.parse.quote(tag)
    request = ("GET %s HTTP/1.1\r\nHost: murla\r\n\r\n" % target).encode()
    socks = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(request)
        sock.setblocking(False)
        socks.append(sock)
        if time.monotonic() > deadline:
            raise RuntimeError("parking took past the deadline")
    return socks


def readAll(socks, deadline):
    """Reads until every connection has one whole answer; returns the time of the last."""
    selector = selectors.DefaultSelector()
    buffers = {}
    for sock in socks:
        selector.register(sock, selectors.EVENT_READ)
        buffers[sock] = b""
    left = len(socks)
    statuses = {}
    last = None
    while left > 0:
        if time.monotonic() > deadline:
            raise RuntimeError("%d waiters had no answer by the deadline" % left)
        for key, _ in selector.select(timeout=1.0):
            sock = key.fileobj
            data = sock.recv(65536)
            buffers[sock] += data
            head, sep, body = buffers[sock].partition(b"\r\n\r\n")
            length = headerOf(head, b"content-length") if sep else ""
            if not data or (sep and length and len(body) >= int(length)):
                status = int(head.split(b" ")[1]) if sep else 0
                statuses[status] = statuses.get(status, 0) + 1
                selector.unregister(sock)
                left -= 1
                last = time.monotonic()
    return last, statuses


def main():
    args = parseArgs()
    args.murla = os.path.abspath(args.murla)
    args.fake_oauth = os.path.abspath(args.fake_oauth)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    cpus = b.allowedCpus()
    directory = tempfile.mkdtemp(prefix="murla-waiters-")
    fake = b.FakeOAuth(args.fake_oauth, os.path.join(directory, "fake"), 0, 3600)
    adminPort = b.freePort()
    murla = b.startMurla(argparse.Namespace(murla=args.murla), cpus[:1], os.path.join(directory, "murla"),
                         proxy="http://127.0.0.1:%d" % fake.port, caFile=fake.caFile,
                         extra={"MURLA_IO_THREADS": "1", "MURLA_WAIT_FOR_CHANGE": "1",
                                "MURLA_RENEW_ENDPOINT": "1", "MURLA_MAX_WAITERS": str(2 * args.waiters),
                                "MURLA_ADMIN_ADDRESS": "127.0.0.1:%d" % adminPort})
    socks = []
    try:
        b.waitUntilAnswering(murla, "/api/token")
        conn = socket.create_connection(("127.0.0.1", murla.port))
        conn.sendall(b"GET /api/token HTTP/1.1\r\nHost: murla\r\nConnection: close\r\n\r\n")
        answer = b""
        while True:
            data = conn.recv(65536)
            if not data:
                break
            answer += data
        conn.close()
        tag = headerOf(answer.partition(b"\r\n\r\n")[0], b"etag")
        deadline = time.monotonic() + args.deadline
        before = murla.rssKiB()
        socks = park(murla.port, tag, args.waiters, deadline)
        while waitingNow(adminPort) != args.waiters:
            if time.monotonic() > deadline:
                raise RuntimeError("not every request was parked by the deadline")
            time.sleep(0.05)
        after = murla.rssKiB()
        print("parked %d waiters on one io thread: RSS %d KiB -> %d KiB, %.0f B per waiter" %
              (args.waiters, before, after, (after - before) * 1024.0 / args.waiters), flush=True)

        wrkCpus = cpus[1:2] or cpus[:1]
        quiet = subprocess.run(["taskset", "-c", b.cpuList(wrkCpus), "wrk", "-t1", "-c1", "-d4s",
                                "--latency", "http://127.0.0.1:%d/api/token" % murla.port],
                               stdout=subprocess.PIPE, text=True, timeout=30).stdout
        print("ordinary requests with the waiters parked, no change (wrk, 1 connection, 4 s): %s" %
              latencies(quiet), flush=True)
        wrk = subprocess.Popen(["taskset", "-c", b.cpuList(wrkCpus), "wrk", "-t1", "-c1", "-d4s",
                                "--latency", "http://127.0.0.1:%d/api/token" % murla.port],
                               stdout=subprocess.PIPE, text=True)
        time.sleep(1.0)
        start = time.monotonic()
        post = socket.create_connection(("127.0.0.1", adminPort))
        post.sendall(b"POST /renew HTTP/1.1\r\nHost: murla\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        last, statuses = readAll(socks, time.monotonic() + args.deadline)
        post.close()
        out, _ = wrk.communicate(timeout=30)
        print("after the change: the last of %d waiters answered %.1f ms after the renewal's "
              "request (statuses %s)" % (args.waiters, (last - start) * 1000.0, statuses), flush=True)
        print("ordinary requests meanwhile (wrk, 1 connection, 4 s around the change): %s" %
              latencies(out), flush=True)
    finally:
        for sock in socks:
            sock.close()
        murla.stop()
        fake.stop()


if __name__ == "__main__":
    main()
