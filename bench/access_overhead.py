#!/usr/bin/env python3
"""The cost of knowing who takes the token, side by side in one run:

- the peer lookup: a new connection per request (64 clients, Connection: close) on a
  Murla without rules and on one with MURLA_ALLOWED_USERS set to this user, whose
  every connection asks the kernel's socket table who the peer is; the figure is the
  server's CPU time per request, on/off;
- the audit trail: GET /api/token at keep-alive 64 on a Murla without and with
  MURLA_AUDIT_LOG on a file; the figure is requests per second, on/off.

    bench/access_overhead.py                   5 rounds of 4 s per run; prints the table
    bench/access_overhead.py --readme          also writes it into bench/README.md
    bench/access_overhead.py --murla DIR/murla measure another build

Needs the release build (make build) and wrk (scripts/install-bench-deps.sh). The two
servers of a case run on the same cores, started once each and measured in turn,
A B A B; figures are medians over the rounds, ratios the medians of the per-round
ratios. Every process started here is stopped by its pid.
"""

import argparse
import datetime
import os
import pwd
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as b  # noqa: E402

kBegin = "<!-- access:begin -->"
kEnd = "<!-- access:end -->"
kLookupTarget = 1.10  # CPU per request with rules at most 10 % above without
kAuditTarget = 0.85   # requests per second with the trail at least 85 % of without


def parseArgs():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--murla", default=os.path.join(b.kRoot, "build", "murla"))
    parser.add_argument("--out", default=os.path.join(b.kRoot, "build", "bench-access"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=4, help="seconds per wrk run")
    parser.add_argument("--threads", default="1,2", help="io threads to measure")
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--cases", default="lookup,audit", help="a subset of lookup,audit")
    parser.add_argument("--readme", action="store_true", help="write the table into bench/")
    args = parser.parse_args()
    args.threads = [int(t) for t in args.threads.split(",")]
    return args


def startMurla(args, cpus, directory, name, extra):
    os.makedirs(directory, exist_ok=True)
    b.writeTokenFile(directory, b.kValidExpiry)
    port = b.freePort()
    env = b.murlaEnvironment(port, "http://127.0.0.1:9", extra=extra)
    accessLog = open(os.path.join(directory, "murla-access.log"), "ab")
    errorLog = open(os.path.join(directory, "murla-stderr.log"), "ab")
    process = subprocess.Popen(["taskset", "-c", b.cpuList(cpus), args.murla], cwd=directory,
                               env=env, stdin=subprocess.DEVNULL, stdout=accessLog,
                               stderr=errorLog)
    accessLog.close()
    errorLog.close()
    server = b.Server(name, port, process, directory)
    server.accessLog = os.path.join(directory, "murla-access.log")
    return server


def emptyAudit(path):
    try:
        os.truncate(path, 0)
    except OSError:
        pass


def measure(args, cpus, wrkCpus, directory, case):
    """Rows of one case: per round, each server's wrk result and CPU per request."""
    off = startMurla(args, cpus, os.path.join(directory, case["name"], "off"), "off", {})
    onDirectory = os.path.join(directory, case["name"], "on")
    on = startMurla(args, cpus, onDirectory, "on", case["extra"](onDirectory))
    rows = []
    try:
        for server in (off, on):
            b.waitUntilAnswering(server, "/api/token")
            b.runWrk(args, wrkCpus, server.port, "/api/token", 64, case["close"], 1)  # warm-up
            b.emptyLog(server)
        if case["audit"]:
            audit = os.path.join(onDirectory, "audit.log")
            if not os.path.getsize(audit):
                raise RuntimeError("the audit trail is empty after the warm-up")
            emptyAudit(audit)
        for round in range(args.rounds):
            row = {}
            for server in (off, on):
                user, system = server.cpuSeconds()
                result = b.runWrk(args, wrkCpus, server.port, "/api/token", 64, case["close"],
                                  args.duration)
                userAfter, systemAfter = server.cpuSeconds()
                cpu = (userAfter - user) + (systemAfter - system)
                result["cpuPerRequest"] = cpu / max(1, result["requests"]) * 1e6
                b.emptyLog(server)
                if case["audit"]:
                    emptyAudit(os.path.join(onDirectory, "audit.log"))
                if server.process.poll() is not None:
                    raise RuntimeError("%s ended during the run" % server.name)
                if result["non2xx"] or result["errors"]:
                    raise RuntimeError("%s: %d non-2xx answers, %d socket errors" %
                                       (server.name, result["non2xx"], result["errors"]))
                row[server.name] = result
                b.log("  %s %d thread(s) round %d %-3s %9.0f req/s  %6.2f us CPU/request"
                      % (case["name"], len(cpus), round + 1, server.name, result["rps"],
                         result["cpuPerRequest"]))
            rows.append(row)
    finally:
        off.stop()
        on.stop()
    return rows


def median(rows, server, field):
    return statistics.median(r[server][field] for r in rows)


def ratio(rows, field):
    return statistics.median(r["on"][field] / r["off"][field] for r in rows)


def main():
    args = parseArgs()
    os.makedirs(args.out, exist_ok=True)
    user = pwd.getpwuid(os.geteuid()).pw_name
    cases = [
        {"name": "lookup", "close": True, "audit": False,
         "extra": lambda directory: {"MURLA_ALLOWED_USERS": user}},
        {"name": "audit", "close": False, "audit": True,
         "extra": lambda directory: {"MURLA_AUDIT_LOG": os.path.join(directory, "audit.log")}},
    ]
    cases = [c for c in cases if c["name"] in args.cases.split(",")]
    cpus = b.allowedCpus()
    most = max(args.threads)
    wrkCpus = cpus[most:most + args.wrk_threads] or cpus
    lookupLines, auditLines, verdicts = [], [], []
    for threads in args.threads:
        for case in cases:
            b.log("%s off / on, %d io thread(s)" % (case["name"], threads))
            rows = measure(args, cpus[:threads], wrkCpus,
                           os.path.join(args.out, "t%d" % threads), case)
            if case["name"] == "lookup":
                cpuRatio = ratio(rows, "cpuPerRequest")
                lookupLines.append("| %d | %.0f | %.0f | %.2f us | %.2f us | %.3f |" % (
                    threads, median(rows, "off", "rps"), median(rows, "on", "rps"),
                    median(rows, "off", "cpuPerRequest"), median(rows, "on", "cpuPerRequest"),
                    cpuRatio))
                verdicts.append("- CPU per request with rules <= %.2f of without (new "
                                "connection per request), %d thread(s): %.3f %s"
                                % (kLookupTarget, threads, cpuRatio,
                                   "met" if cpuRatio <= kLookupTarget else "MISSED"))
            else:
                rpsRatio = ratio(rows, "rps")
                auditLines.append("| %d | %.0f | %.0f | %.3f | %s | %s | %.2f us | %.2f us |" % (
                    threads, median(rows, "off", "rps"), median(rows, "on", "rps"), rpsRatio,
                    b.formatLatency(median(rows, "off", "p99")),
                    b.formatLatency(median(rows, "on", "p99")),
                    median(rows, "off", "cpuPerRequest"), median(rows, "on", "cpuPerRequest")))
                verdicts.append("- rate with the audit trail on a file >= %.2f of without "
                                "(keep-alive 64), %d thread(s): %.3f %s"
                                % (kAuditTarget, threads, rpsRatio,
                                   "met" if rpsRatio >= kAuditTarget else "MISSED"))
    stamp = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    wrkThreads = min(args.wrk_threads, len(wrkCpus))
    text = ("Run of %s, %d round(s) of %d s per server, off and on alternating; wrk with %d "
            "threads on cores %s, servers on cores %s.\n\n"
            "The peer lookup: `wrk -t%d -c64 -d%ds --latency -H 'Connection: close' "
            "http://127.0.0.1:<port>/api/token`, off without rules, on with "
            "`MURLA_ALLOWED_USERS=%s` (every request allowed).\n\n"
            "| io threads | req/s off | req/s on | CPU/request off | CPU/request on | "
            "CPU on/off (median of rounds) |\n|---|---:|---:|---:|---:|---:|\n%s\n\n"
            "The audit trail: `wrk -t%d -c64 -d%ds --latency http://127.0.0.1:<port>/api/token`,"
            " off without it, on with `MURLA_AUDIT_LOG` on a file (one line per answer).\n\n"
            "| io threads | req/s off | req/s on | on/off (median of rounds) | p99 off | p99 on "
            "| CPU/request off | CPU/request on |\n|---|---:|---:|---:|---:|---:|---:|---:|\n%s"
            "\n\n%s\n"
            % (stamp, args.rounds, args.duration, wrkThreads, b.cpuList(wrkCpus),
               b.cpuList(cpus[:most]), wrkThreads, args.duration, user, "\n".join(lookupLines),
               wrkThreads, args.duration, "\n".join(auditLines), "\n".join(verdicts)))
    print(text)
    if args.readme:
        readme = os.path.join(b.kBenchDir, "README.md")
        with open(readme) as f:
            content = f.read()
        begin = content.index(kBegin) + len(kBegin)
        end = content.index(kEnd)
        with open(readme, "w") as f:
            f.write(content[:begin] + "\n" + text + "\n" + content[end:])
        print("bench/README.md updated")
    return 0


if __name__ == "__main__":
    sys.exit(main())
