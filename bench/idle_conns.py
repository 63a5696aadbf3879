#!/usr/bin/env python3
"""Opens many keep-alive connections to one loopback HTTP server and holds them.

Each connection sends one GET and reads the whole answer, then stays open and
idle. The client then prints "held N" and waits for a line on standard input:
"check" sends one more GET on every held connection and prints "answered M"
(the number of 200 answers), "close" (or end of input) closes them all. Every
phase has a deadline, so the client always ends by itself.
"""

import argparse
import os
import resource
import selectors
import signal
import socket
import sys
import time

kBatch = 250


def parseArgs():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/api/token")
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--deadline", type=float, default=60.0,
                        help="seconds allowed for each phase")
    return parser.parse_args()


def raiseFileLimit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.done = False
        self.status = 0


def answerComplete(conn):
    """Parses what was read so far; true once one whole answer is in."""
    head, sep, body = conn.buffer.partition(b"\r\n\r\n")
    if not sep:
        return False
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ")
    conn.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    length = None
    chunked = False
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value.strip())
        elif name == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
    if chunked:
        return body.endswith(b"0\r\n\r\n")
    return len(body) >= (length or 0)


def exchange(conns, request, deadline):
    """Sends the request on every connection and waits for each answer."""
    selector = selectors.DefaultSelector()
    pending = 0
    for conn in conns:
        conn.buffer = b""
        conn.done = False
        conn.status = 0
        try:
            conn.sock.sendall(request)
        except OSError:
            conn.done = True
            continue
        selector.register(conn.sock, selectors.EVENT_READ, conn)
        pending += 1
    end = time.monotonic() + deadline
    while pending and time.monotonic() < end:
        for key, _ in selector.select(timeout=max(0.0, end - time.monotonic())):
            conn = key.data
            try:
                data = conn.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                conn.buffer += data
                if not answerComplete(conn):
                    continue
            selector.unregister(conn.sock)
            conn.done = True
            pending -= 1
    selector.close()
    return sum(1 for conn in conns if conn.done and conn.status == 200)


def openBatch(port, count, deadline):
    """Opens count connections at once; keeps those that connect in time."""
    selector = selectors.DefaultSelector()
    opening = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        err = sock.connect_ex(("127.0.0.1", port))
        if err not in (0, 115):  # 115: EINPROGRESS
            sock.close()
            continue
        selector.register(sock, selectors.EVENT_WRITE)
        opening.append(sock)
    opened = []
    end = time.monotonic() + deadline
    waiting = len(opening)
    while waiting and time.monotonic() < end:
        for key, _ in selector.select(timeout=max(0.0, end - time.monotonic())):
            sock = key.fileobj
            selector.unregister(sock)
            waiting -= 1
            if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                opened.append(Conn(sock))
            else:
                sock.close()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    selector.close()
    return opened


def main():
    args = parseArgs()
    # A parent that never says close must not leave the client behind.
    signal.alarm(int(args.deadline * 4))
    raiseFileLimit(args.connections + 100)
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" %
               (args.path, args.port)).encode()
    held = []
    end = time.monotonic() + args.deadline
    while len(held) < args.connections and time.monotonic() < end:
        batch = openBatch(args.port, min(kBatch, args.connections - len(held)),
                          end - time.monotonic())
        if not batch:
            break
        exchange(batch, request, max(0.1, end - time.monotonic()))
        # Only connections that got their first answer count as idle keep-alive.
        for conn in batch:
            if conn.done and conn.status == 200:
                held.append(conn)
            else:
                conn.sock.close()
    print("held %d" % len(held), flush=True)

    for line in sys.stdin:
        command = line.strip()
        if command == "check":
            answered = exchange(held, request, args.deadline)
            print("answered %d" % answered, flush=True)
        elif command == "close":
            break
    for conn in held:
        conn.sock.close()
    return 0 if len(held) == args.connections else 1


if __name__ == "__main__":
    sys.exit(main())
