#!/usr/bin/env python3
"""One pipelining client beside one plain client, on one io thread.

The pipelining client writes 2,000 `GET /api/token` requests at a time and reads their
answers; the plain client sends one request, reads its answer and sends the next. The
plain client's latencies (p50, p99) are measured alone and beside the pipelining one,
for each Murla binary given, the binaries' order rotating each round. Printed: the
medians over the rounds, and the medians of the per-round ratios to the first binary;
also the pipelining client's answers per second (counted by bursts of 2,000 sent).

    bench/pipelining.py build/murla-before build/murla [--rounds 5] [--duration 3]
"""

import argparse
import json
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REQUEST = b"GET /api/token HTTP/1.1\r\nHost: bench\r\n\r\n"
PIPELINED = 2000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, directory, port, core):
    token = {"access_token": "bench-token", "expires_in": 2592000, "refresh_token": "r",
             "BaseTime": "2026-01-01T00:00:00Z", "ExpiresTime": "2999-01-01T00:00:00Z"}
    with open(os.path.join(directory, "token.json"), "w") as f:
        json.dump(token, f)
    env = {"PATH": "/usr/bin:/bin", "CLIENT_ID": "bench", "CLIENT_SECRET": "bench",
           "PORT": str(port), "MURLA_MODE": "release", "MURLA_LISTEN_ADDRESS": "127.0.0.1",
           "HTTPS_PROXY": "http://127.0.0.1:9", "TZ": "UTC0"}
    log = open(os.path.join(directory, "access.log"), "wb")
    server = subprocess.Popen(["taskset", "-c", str(core), os.path.abspath(binary)],
                              cwd=directory, env=env, stdout=log, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return server
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{binary} does not listen")


def answer_length(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(REQUEST)
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
        return len(head) + 4 + length


def pipeline(port, length, stop, answered, cores):
    os.sched_setaffinity(0, cores)
    with socket.create_connection(("127.0.0.1", port)) as s:
        burst = REQUEST * PIPELINED
        while not stop.is_set():
            answered.value += PIPELINED
            s.sendall(burst)
            wanted = length * PIPELINED
            while wanted > 0:
                chunk = s.recv(1 << 20)
                if not chunk:
                    return
                wanted -= len(chunk)


def probe(port, length, duration, cores):
    os.sched_setaffinity(0, cores)
    latencies = []
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        end = time.monotonic() + duration
        while time.monotonic() < end:
            began = time.perf_counter()
            s.sendall(REQUEST)
            data = b""
            while len(data) < length:
                data += s.recv(65536)
            latencies.append(time.perf_counter() - began)
            time.sleep(0.001)
    latencies.sort()
    return (latencies[len(latencies) // 2] * 1e3, latencies[int(len(latencies) * 0.99)] * 1e3)


def measure(binary, duration, server_core, client_cores):
    with tempfile.TemporaryDirectory() as directory:
        port = free_port()
        server = start(binary, directory, port, server_core)
        try:
            length = answer_length(port)
            alone = probe(port, length, duration, client_cores[0])
            stop = multiprocessing.Event()
            answered = multiprocessing.Value("q", 0)
            load = multiprocessing.Process(target=pipeline,
                                           args=(port, length, stop, answered, client_cores[1]))
            load.start()
            time.sleep(0.3)
            began, before = time.monotonic(), answered.value
            beside = probe(port, length, duration, client_cores[0])
            rate = (answered.value - before) / (time.monotonic() - began)
            stop.set()
            load.join(10)
            if load.is_alive():
                load.terminate()
            return alone, beside, rate
        finally:
            server.terminate()
            server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=float, default=3)
    args = parser.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    # The last three cores: the server's, the plain client's, the pipelining client's.
    server_core = allowed[-3]
    client_cores = [{allowed[-2]}, {allowed[-1]}]
    results = {binary: [] for binary in args.binaries}
    for round_ in range(args.rounds):
        order = args.binaries[round_ % len(args.binaries):] + args.binaries[:round_ % len(args.binaries)]
        for binary in order:
            results[binary].append(measure(binary, args.duration, server_core, client_cores))
    first = args.binaries[0]
    print("| binary | alone p50 ms | alone p99 ms | beside p50 ms | beside p99 ms "
          "| beside p50 / first | beside p99 / first | pipelined requests/s | / first |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for binary in args.binaries:
        rows = results[binary]
        med = lambda pick: statistics.median(pick(r) for r in rows)
        ratio = lambda i: statistics.median(r[1][i] / f[1][i] for r, f in zip(rows, results[first]))
        print(f"| {binary} | {med(lambda r: r[0][0]):.3f} | {med(lambda r: r[0][1]):.3f} | "
              f"{med(lambda r: r[1][0]):.3f} | {med(lambda r: r[1][1]):.3f} | "
              f"{ratio(0):.3f} | {ratio(1):.3f} | {med(lambda r: r[2]):.0f} | "
              f"{statistics.median(r[2] / f[2] for r, f in zip(rows, results[first])):.3f} |")


if __name__ == "__main__":
    sys.exit(main())
