#!/usr/bin/env python3
"""The cost of the admin listener: keep-alive-64 on the service port with the admin
listener off, and on while GET /metrics is scraped once a second, side by side.

    bench/admin_overhead.py                   5 rounds of 4 s per case; prints the table
    bench/admin_overhead.py --readme          also writes it into bench/README.md
    bench/admin_overhead.py --murla DIR/murla measure another build

Needs the release build (make build) and wrk (scripts/install-bench-deps.sh). Both
servers run on the same cores, started once each and measured in turn, A B A B; the
figure is the median over the rounds of the per-round ratio on/off. Every process
started here is stopped by its pid.
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as b  # noqa: E402

kBegin = "<!-- admin:begin -->"
kEnd = "<!-- admin:end -->"
kTarget = 0.97


def parseArgs():
    return b.overheadParser(__doc__, "bench-admin").parse_args()


def startMurla(args, cpus, directory, adminPort):
    extra = {"MURLA_ADMIN_ADDRESS": "127.0.0.1:%d" % adminPort} if adminPort else {}
    server = b.startMurla(args, cpus, directory, extra=extra,
                          name="admin on" if adminPort else "admin off")
    server.adminPort = adminPort
    return server


class Scraper:
    """GET /metrics once a second until stopped; counts the good scrapes."""

    def __init__(self, port):
        self.port = port
        self.scrapes = 0
        self.failures = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.wait(1.0):
            try:
                status, body = b.httpGet(self.port, "/metrics")
                ok = status == 200 and b"murla_http_requests_total" in body
            except OSError:
                ok = False
            if ok:
                self.scrapes += 1
            else:
                self.failures += 1

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)


def measure(args, cpus, wrkCpus, directory):
    off = startMurla(args, cpus, os.path.join(directory, "off"), 0)
    on = startMurla(args, cpus, os.path.join(directory, "on"), b.freePort())
    rows = []
    try:
        for server in (off, on):
            b.waitUntilAnswering(server, "/api/token")
            b.runWrk(args, wrkCpus, server.port, "/api/token", 64, False, 1)  # warm-up
            b.emptyLog(server)
        status, _ = b.httpGet(on.adminPort, "/metrics")
        if status != 200:
            raise RuntimeError("the admin listener answered /metrics with %d" % status)
        for round in range(args.rounds):
            row = {"round": round}
            for server in (off, on):
                scraper = Scraper(server.adminPort) if server.adminPort else None
                try:
                    result = b.runWrk(args, wrkCpus, server.port, "/api/token", 64, False,
                                      args.duration)
                finally:
                    if scraper:
                        scraper.stop()
                b.emptyLog(server)
                row[server.name] = result
                if scraper:
                    row["scrapes"] = scraper.scrapes
                    row["scrapeFailures"] = scraper.failures
                if server.process.poll() is not None:
                    raise RuntimeError("%s ended during the run" % server.name)
                b.log("  %d thread(s) round %d %-9s %10.0f req/s  p99 %8.0f us"
                      % (len(cpus), round + 1, server.name, result["rps"], result["p99"]))
            rows.append(row)
    finally:
        off.stop()
        on.stop()
    return rows


def summary(threads, rows):
    off = b.rowMedian(rows, "admin off")
    on = b.rowMedian(rows, "admin on")
    ratio = b.rowRatio(rows, "admin on", "admin off")
    p99off = b.rowMedian(rows, "admin off", "p99")
    p99on = b.rowMedian(rows, "admin on", "p99")
    scrapes = sum(r["scrapes"] for r in rows)
    failures = sum(r["scrapeFailures"] for r in rows)
    errors = sum(r[k]["errors"] + r[k]["non2xx"] for r in rows for k in ("admin off", "admin on"))
    return ("| %d | %.0f | %.0f | %.3f | %s | %s | %d/%d | %d |"
            % (threads, off, on, ratio, b.formatLatency(p99off), b.formatLatency(p99on),
               scrapes, scrapes + failures, errors), ratio)


def main():
    args = parseArgs()
    os.makedirs(args.out, exist_ok=True)
    cpus = b.allowedCpus()
    most = max(args.threads)
    wrkCpus = cpus[most:most + args.wrk_threads] or cpus
    lines = []
    verdicts = []
    for threads in args.threads:
        b.log("admin listener off / on and scraped, %d io thread(s)" % threads)
        rows = measure(args, cpus[:threads], wrkCpus, os.path.join(args.out, "t%d" % threads))
        line, ratio = summary(threads, rows)
        lines.append(line)
        verdicts.append("- rate with the admin listener on and scraped >= %.2f of off, %d "
                        "thread(s): %.3f %s" % (kTarget, threads, ratio,
                                                "met" if ratio >= kTarget else "MISSED"))
    stamp = b.runStamp()
    text = ("Run of %s, %d round(s) of %d s per server, off and on alternating; wrk with %d "
            "threads on cores %s, servers on cores %s. "
            "`wrk -t%d -c64 -d%ds --latency http://127.0.0.1:<port>/api/token`; the admin "
            "listener's /metrics is scraped once a second during the \"on\" runs.\n\n"
            "| io threads | req/s off | req/s on, scraped | on/off (median of rounds) | "
            "p99 off | p99 on | scrapes answered | errors |\n"
            "|---|---:|---:|---:|---:|---:|---:|---:|\n%s\n\n%s\n"
            % (stamp, args.rounds, args.duration, min(args.wrk_threads, len(wrkCpus)),
               b.cpuList(wrkCpus), b.cpuList(cpus[:most]), min(args.wrk_threads, len(wrkCpus)),
               args.duration, "\n".join(lines), "\n".join(verdicts)))
    b.report(text, args.readme, kBegin, kEnd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
