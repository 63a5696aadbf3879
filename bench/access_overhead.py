#!/usr/bin/env python3
"""The cost of knowing who takes the token, side by side in one run:

- the peer lookup: a new connection per request (64 clients, Connection: close) on a
  Murla without rules and on one with MURLA_ALLOWED_USERS set to this user, whose
  every connection asks the kernel's socket table who the peer is; the figure is the
  server's CPU time per request, on/off;
- the audit trail: GET /api/token at keep-alive 64, and with a new connection per
  request (64 clients), on a Murla without and with MURLA_AUDIT_LOG on a file; the
  figure is requests per second, on/off.

    bench/access_overhead.py                   5 rounds of 4 s per run; prints the table
    bench/access_overhead.py --readme          also writes it into bench/README.md
    bench/access_overhead.py --murla DIR/murla measure another build

Needs the release build (make build) and wrk (scripts/install-bench-deps.sh). The two
servers of a case run on the same cores, started once each and measured in turn,
A B A B; figures are medians over the rounds, ratios the medians of the per-round
ratios. Every process started here is stopped by its pid.
"""

import os
import pwd
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as b  # noqa: E402

kBegin = "<!-- access:begin -->"
kEnd = "<!-- access:end -->"
kLookupTarget = 1.10  # CPU per request with rules at most 10 % above without
kAuditTarget = 0.95     # requests per second with the trail, kept connections
kAuditNewTarget = 0.90  # and with a new connection per request


def parseArgs():
    parser = b.overheadParser(__doc__, "bench-access")
    parser.add_argument("--cases", default="lookup,audit,auditnew",
                        help="a subset of lookup,audit,auditnew")
    return parser.parse_args()


def emptyAudit(path):
    try:
        os.truncate(path, 0)
    except OSError:
        pass


def measure(args, cpus, wrkCpus, directory, case):
    """Rows of one case: per round, each server's wrk result and CPU per request."""
    off = b.startMurla(args, cpus, os.path.join(directory, case["name"], "off"), name="off")
    onDirectory = os.path.join(directory, case["name"], "on")
    on = b.startMurla(args, cpus, onDirectory, extra=case["extra"](onDirectory), name="on")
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
    return b.rowMedian(rows, server, field)


def ratio(rows, field):
    return b.rowRatio(rows, "on", "off", field)


def spread(rows, field):
    """The per-round ratios' range, on/off."""
    ratios = [r["on"][field] / r["off"][field] for r in rows]
    return "%.2f-%.2f" % (min(ratios), max(ratios))


def main():
    args = parseArgs()
    os.makedirs(args.out, exist_ok=True)
    user = pwd.getpwuid(os.geteuid()).pw_name
    cases = [
        {"name": "lookup", "close": True, "audit": False,
         "extra": lambda directory: {"MURLA_ALLOWED_USERS": user}},
        {"name": "audit", "close": False, "audit": True,
         "extra": lambda directory: {"MURLA_AUDIT_LOG": os.path.join(directory, "audit.log")}},
        {"name": "auditnew", "close": True, "audit": True,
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
                lookupLines.append("| %d | %.0f | %.0f | %.2f us | %.2f us | %.3f (%s) |" % (
                    threads, median(rows, "off", "rps"), median(rows, "on", "rps"),
                    median(rows, "off", "cpuPerRequest"), median(rows, "on", "cpuPerRequest"),
                    cpuRatio, spread(rows, "cpuPerRequest")))
                verdicts.append("- CPU per request with rules <= %.2f of without (new "
                                "connection per request), %d thread(s): %.3f %s"
                                % (kLookupTarget, threads, cpuRatio,
                                   "met" if cpuRatio <= kLookupTarget else "MISSED"))
            else:
                rpsRatio = ratio(rows, "rps")
                new = case["close"]
                target = kAuditNewTarget if new else kAuditTarget
                load = "new connection per request" if new else "keep-alive 64"
                auditLines.append(
                    "| %d | %s | %.0f | %.0f | %.3f (%s) | %s | %s | %.2f us | %.2f us |" % (
                        threads, load, median(rows, "off", "rps"), median(rows, "on", "rps"),
                        rpsRatio, spread(rows, "rps"),
                        b.formatLatency(median(rows, "off", "p99")),
                        b.formatLatency(median(rows, "on", "p99")),
                        median(rows, "off", "cpuPerRequest"), median(rows, "on", "cpuPerRequest")))
                verdicts.append("- rate with the audit trail on a file >= %.2f of without "
                                "(%s), %d thread(s): %.3f %s"
                                % (target, load, threads, rpsRatio,
                                   "met" if rpsRatio >= target else "MISSED"))
    stamp = b.runStamp()
    wrkThreads = min(args.wrk_threads, len(wrkCpus))
    text = ("Run of %s, %d round(s) of %d s per server, off and on alternating; wrk with %d "
            "threads on cores %s, servers on cores %s.\n\n"
            "The peer lookup: `wrk -t%d -c64 -d%ds --latency -H 'Connection: close' "
            "http://127.0.0.1:<port>/api/token`, off without rules, on with "
            "`MURLA_ALLOWED_USERS=%s` (every request allowed).\n\n"
            "| io threads | req/s off | req/s on | CPU/request off | CPU/request on | "
            "CPU on/off (median and range of rounds) |\n|---|---:|---:|---:|---:|---:|\n%s\n\n"
            "The audit trail: `wrk -t%d -c64 -d%ds --latency http://127.0.0.1:<port>/api/token`,"
            " and with `-H 'Connection: close'` for a new connection per request, off without "
            "it, on with `MURLA_AUDIT_LOG` on a file (one line per answer).\n\n"
            "| io threads | load | req/s off | req/s on | on/off (median and range of rounds) "
            "| p99 off | p99 on | CPU/request off | CPU/request on |\n"
            "|---|---|---:|---:|---:|---:|---:|---:|---:|\n%s"
            "\n\n%s\n"
            % (stamp, args.rounds, args.duration, wrkThreads, b.cpuList(wrkCpus),
               b.cpuList(cpus[:most]), wrkThreads, args.duration, user, "\n".join(lookupLines),
               wrkThreads, args.duration, "\n".join(auditLines), "\n".join(verdicts)))
    b.report(text, args.readme, kBegin, kEnd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
