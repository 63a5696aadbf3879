#!/usr/bin/env python3
"""Instructions per request of a Murla build, counted by callgrind (exact and repeatable,
where this machine's shared cores make every timing noisy and perf has no counters).

Runs the binary (the `profile` preset's build/murla: RelWithDebInfo with frame
pointers) at one io thread under `valgrind --tool=callgrind` twice, with SHORT and LONG
requests of GET /api/token, and divides the difference of the two totals by LONG -
SHORT, so that the start and the stop drop out. Kept: 8 connections asking in turn;
--new: a new connection per request (Connection: close). Prints one line per binary:

    instructions.py [--new] [--env NAME=VALUE ...] BINARY [BINARY ...]

--keep DIR leaves the callgrind files there (callgrind_annotate reads them).
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as b  # noqa: E402

kRequest = b"GET /api/token HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
kClosing = b"GET /api/token HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def readAnswer(sock, pending):
    """One answer from `sock` (after `pending` bytes already read); what follows it."""
    data = pending
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            length = int(re.search(rb"Content-Length: (\d+)", data[:end]).group(1))
            whole = end + 4 + length
            if len(data) >= whole:
                if not data.startswith(b"HTTP/1.1 200"):
                    raise RuntimeError("answer %r" % data[:40])
                return data[whole:]
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed early")
        data += chunk


def load(port, requests, new):
    if new:
        for _ in range(requests):
            with socket.create_connection(("127.0.0.1", port)) as sock:
                sock.sendall(kClosing)
                readAnswer(sock, b"")
        return
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(8)]
    pending = [b""] * len(socks)
    for i in range(requests):
        k = i % len(socks)
        socks[k].sendall(kRequest)
        pending[k] = readAnswer(socks[k], pending[k])
    for sock in socks:
        sock.close()


def count(binary, requests, new, env, directory, keep):
    port = b.freePort()
    os.makedirs(directory, exist_ok=True)
    b.writeTokenFile(directory, b.kValidExpiry)
    out = os.path.join(directory, "callgrind.%d" % requests)
    environment = b.murlaEnvironment(port, "http://127.0.0.1:9", extra=dict(env))
    environment["MURLA_IO_THREADS"] = "1"
    with open(os.path.join(directory, "access.log"), "wb") as log, \
            open(os.path.join(directory, "stderr.log"), "ab") as err:
        process = subprocess.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                                    binary], cwd=directory, env=environment,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=err)
    server = b.Server("murla", port, process, directory)
    try:
        b.waitUntilAnswering(server, "/api/token", timeout=120)
        load(port, requests, new)
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=120)
    with open(out) as f:
        total = int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))
    if keep:
        shutil.copy(out, os.path.join(keep, "%s.%s.%d" % (os.path.basename(binary),
                                                          "new" if new else "kept", requests)))
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--new", action="store_true", help="a new connection per request")
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for Murla")
    parser.add_argument("--short", type=int, default=2000)
    parser.add_argument("--long", type=int, default=6000)
    parser.add_argument("--keep", help="a directory for the callgrind files")
    args = parser.parse_args()
    env = [item.split("=", 1) for item in args.env]
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    for binary in [os.path.abspath(b) for b in args.binaries]:
        with tempfile.TemporaryDirectory() as directory:
            short = count(binary, args.short, args.new, env, directory, args.keep)
            long = count(binary, args.long, args.new, env, directory, args.keep)
        perRequest = (long - short) / (args.long - args.short)
        print("%s: %.0f instructions per request (%s%s)" % (
            binary, perRequest, "new connection per request" if args.new else "8 kept connections",
            "".join(" " + e for e in args.env)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
