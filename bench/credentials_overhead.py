#!/usr/bin/env python3
"""The cost of named credentials: keep-alive-64 with one io thread on three paths, side
by side: GET /api/token on a Murla without MURLA_CREDENTIALS, and GET /api/token and
GET /api/token/ocr on a Murla with MURLA_CREDENTIALS=ocr.

    bench/credentials_overhead.py                   5 rounds of 4 s per path; prints the table
    bench/credentials_overhead.py --readme          also writes it into bench/README.md
    bench/credentials_overhead.py --murla DIR/murla measure another build

Needs the release build (make build) and wrk (scripts/install-bench-deps.sh). Both
servers run on the same core, started once each and measured in turn within each round;
the figures are the medians over the rounds of the per-round ratios. Every process
started here is stopped by its pid.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as b  # noqa: E402

kBegin = "<!-- credentials:begin -->"
kEnd = "<!-- credentials:end -->"
kNamedTarget = 0.97  # GET /api/token/<name> within 3 % of GET /api/token
kSetTarget = 0.97    # GET /api/token with MURLA_CREDENTIALS set, within noise of unset
kRuns = (("unset", "/api/token"), ("set", "/api/token"), ("set", "/api/token/ocr"))


def parseArgs():
    return b.overheadParser(__doc__, "bench-credentials", threads=False).parse_args()


def startMurla(args, cpus, directory, named):
    if not named:
        return b.startMurla(args, cpus, directory, name="unset")
    # The same token under the named credential, so that both answers are alike.
    os.makedirs(directory, exist_ok=True)
    b.writeTokenFile(directory, b.kValidExpiry)
    shutil.copy(os.path.join(directory, "token.json"), os.path.join(directory, "token-ocr.json"))
    extra = {"MURLA_CREDENTIALS": "ocr", "MURLA_CREDENTIAL_OCR_CLIENT_ID": "bench-ocr-id",
             "MURLA_CREDENTIAL_OCR_CLIENT_SECRET": "bench-ocr-secret"}
    return b.startMurla(args, cpus, directory, extra=extra, name="set")


def measure(args, cpus, wrkCpus, directory):
    servers = {"unset": startMurla(args, cpus, os.path.join(directory, "unset"), False),
               "set": startMurla(args, cpus, os.path.join(directory, "set"), True)}
    rows = []
    try:
        for name, path in kRuns:
            b.waitUntilAnswering(servers[name], path)
            b.runWrk(args, wrkCpus, servers[name].port, path, 64, False, 1)  # warm-up
            b.emptyLog(servers[name])
        for round in range(args.rounds):
            row = {}
            # The order turns over the rounds, so that no path always runs first.
            for name, path in kRuns[round % 3:] + kRuns[:round % 3]:
                server = servers[name]
                before = sum(server.cpuSeconds())
                result = b.runWrk(args, wrkCpus, server.port, path, 64, False, args.duration)
                # CPU per answer: what a neighbour's load on the core does not change
                # as much as it changes the rate.
                result["cpuUs"] = ((sum(server.cpuSeconds()) - before) * 1e6
                                   / max(result["requests"], 1))
                b.emptyLog(server)
                row[(name, path)] = result
                if server.process.poll() is not None:
                    raise RuntimeError("the Murla with MURLA_CREDENTIALS %s ended" % name)
                b.log("  round %d %-5s %-15s %10.0f req/s  p99 %8.0f us  %6.2f us CPU/request"
                      % (round + 1, name, path, result["rps"], result["p99"], result["cpuUs"]))
            rows.append(row)
    finally:
        for server in servers.values():
            server.stop()
    return rows


def main():
    args = parseArgs()
    os.makedirs(args.out, exist_ok=True)
    cpus = b.allowedCpus()
    wrkCpus = cpus[1:1 + args.wrk_threads] or cpus
    b.log("MURLA_CREDENTIALS unset / set, one io thread")
    rows = measure(args, cpus[:1], wrkCpus, args.out)

    def median(key, field="rps"):
        return b.rowMedian(rows, key, field)

    def ratio(top, bottom, field="rps"):
        return b.rowRatio(rows, top, bottom, field)

    named = ratio(("set", "/api/token/ocr"), ("set", "/api/token"))
    setUnset = ratio(("set", "/api/token"), ("unset", "/api/token"))
    namedCpu = ratio(("set", "/api/token/ocr"), ("set", "/api/token"), "cpuUs")
    setUnsetCpu = ratio(("set", "/api/token"), ("unset", "/api/token"), "cpuUs")
    errors = sum(r[k]["errors"] + r[k]["non2xx"] for r in rows for k in r)
    table = "\n".join("| %s | `%s` | %.0f | %s | %.2f |"
                      % (name, path, median((name, path)),
                         b.formatLatency(median((name, path), "p99")),
                         median((name, path), "cpuUs"))
                      for name, path in kRuns)
    stamp = b.runStamp()
    threads = min(args.wrk_threads, len(wrkCpus))
    text = ("Run of %s, %d round(s) of %d s per path, the paths' order turning over the "
            "rounds; wrk with %d threads on cores %s, both servers on core %s (one io thread). "
            "`wrk -t%d -c64 -d%ds --latency http://127.0.0.1:<port><path>`; errors and "
            "non-2xx answers in all: %d.\n\n"
            "| MURLA_CREDENTIALS | path | req/s (median) | p99 (median) | server CPU per "
            "request, us (median) |\n"
            "|---|---|---:|---:|---:|\n%s\n\n"
            "- `GET /api/token/ocr` / `GET /api/token`, MURLA_CREDENTIALS set (median of "
            "rounds): rate %.3f, target >= %.2f: %s; CPU per request %.3f\n"
            "- `GET /api/token` set / unset (median of rounds): rate %.3f, target >= %.2f: %s; "
            "CPU per request %.3f\n"
            % (stamp, args.rounds, args.duration, threads, b.cpuList(wrkCpus),
               b.cpuList(cpus[:1]), threads, args.duration, errors, table, named, kNamedTarget,
               "met" if named >= kNamedTarget else "MISSED", namedCpu, setUnset, kSetTarget,
               "met" if setUnset >= kSetTarget else "MISSED", setUnsetCpu))
    b.report(text, args.readme, kBegin, kEnd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
