#!/usr/bin/env python3
"""The cost of the JSON log formats, side by side in one run: keep-alive-64 GET
/api/token/ocr with one io thread on three Murlas with MURLA_CREDENTIALS=ocr, each
writing its access log to a file:

- before: another build (--baseline, the tree before the JSON formats), text lines;
- text: this build with the formats unset;
- json: this build with MURLA_LOG_FORMAT=json and MURLA_ACCESS_LOG_FORMAT=json;

once with each line in its own write and once with MURLA_ACCESS_LOG_BUFFERED=1.

    bench/log_format_overhead.py --baseline OLD/murla          5 rounds of 4 s; prints the table
    bench/log_format_overhead.py --baseline OLD/murla --readme also writes it into bench/README.md

Needs the release build (make build) and wrk (scripts/install-bench-deps.sh). The three
servers run on the same core, started once each and measured in turn within each round,
their order turning over the rounds; the figures are medians over the rounds, ratios the
medians of the per-round ratios. Every process started here is stopped by its pid.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as b  # noqa: E402

kBegin = "<!-- log-format:begin -->"
kEnd = "<!-- log-format:end -->"
kPath = "/api/token/ocr"
kServers = ("before", "text", "json")
kTextTarget = 0.97  # the text form within noise of the build before
kModes = (("plain", {}), ("buffered", {"MURLA_ACCESS_LOG_BUFFERED": "1"}))


def parseArgs():
    parser = b.overheadParser(__doc__, "bench-log-format", threads=False)
    parser.add_argument("--baseline", required=True, help="the murla binary to compare with")
    return parser.parse_args()


def startMurla(args, cpus, directory, name, mode):
    # The same token under the named credential, so that every answer is alike.
    os.makedirs(directory, exist_ok=True)
    b.writeTokenFile(directory, b.kValidExpiry)
    shutil.copy(os.path.join(directory, "token.json"), os.path.join(directory, "token-ocr.json"))
    extra = {"MURLA_CREDENTIALS": "ocr", "MURLA_CREDENTIAL_OCR_CLIENT_ID": "bench-ocr-id",
             "MURLA_CREDENTIAL_OCR_CLIENT_SECRET": "bench-ocr-secret"}
    extra.update(mode)
    if name == "json":
        extra.update({"MURLA_LOG_FORMAT": "json", "MURLA_ACCESS_LOG_FORMAT": "json"})
    binary = args.baseline if name == "before" else None
    return b.startMurla(args, cpus, directory, extra=extra, binary=binary, name=name)


def measure(args, cpus, wrkCpus, directory, mode, extra):
    servers = {name: startMurla(args, cpus, os.path.join(directory, mode, name), name, extra)
               for name in kServers}
    rows = []
    try:
        for server in servers.values():
            b.waitUntilAnswering(server, kPath)
            b.runWrk(args, wrkCpus, server.port, kPath, 64, False, 1)  # warm-up
            b.emptyLog(server)
        for round in range(args.rounds):
            row = {}
            order = kServers[round % 3:] + kServers[:round % 3]
            for name in order:
                server = servers[name]
                before = sum(server.cpuSeconds())
                result = b.runWrk(args, wrkCpus, server.port, kPath, 64, False, args.duration)
                result["cpuUs"] = ((sum(server.cpuSeconds()) - before) * 1e6
                                   / max(result["requests"], 1))
                b.emptyLog(server)
                if server.process.poll() is not None:
                    raise RuntimeError("the %s Murla ended" % name)
                row[name] = result
                b.log("  %s round %d %-6s %10.0f req/s  p99 %8.0f us  %6.2f us CPU/request"
                      % (mode, round + 1, name, result["rps"], result["p99"], result["cpuUs"]))
            rows.append(row)
    finally:
        for server in servers.values():
            server.stop()
    return rows


def modeTable(mode, rows):
    def median(name, field="rps"):
        return b.rowMedian(rows, name, field)

    def ratio(top, bottom, field="rps"):
        return b.rowRatio(rows, top, bottom, field)

    lines = "\n".join("| %s | %s | %.0f | %s | %.2f |"
                      % (mode, name, median(name), b.formatLatency(median(name, "p99")),
                         median(name, "cpuUs")) for name in kServers)
    text = ratio("text", "before")
    ratios = ("- %s: text / before: rate %.3f, target >= %.2f: %s; CPU per request %.3f. "
              "json / text: rate %.3f; CPU per request %.3f\n"
              % (mode, text, kTextTarget, "met" if text >= kTextTarget else "MISSED",
                 ratio("text", "before", "cpuUs"), ratio("json", "text"),
                 ratio("json", "text", "cpuUs")))
    errors = sum(r[k]["errors"] + r[k]["non2xx"] for r in rows for k in r)
    return lines, ratios, errors


def main():
    args = parseArgs()
    os.makedirs(args.out, exist_ok=True)
    cpus = b.allowedCpus()
    wrkCpus = cpus[1:1 + args.wrk_threads] or cpus
    tables, notes, errors = [], [], 0
    for mode, extra in kModes:
        b.log("access log %s: before / text / json, one io thread" % mode)
        lines, ratios, modeErrors = modeTable(mode, measure(args, cpus[:1], wrkCpus, args.out,
                                                            mode, extra))
        tables.append(lines)
        notes.append(ratios)
        errors += modeErrors
    threads = min(args.wrk_threads, len(wrkCpus))
    text = ("Run of %s, %d round(s) of %d s per server and mode, the servers' order turning "
            "over the rounds; wrk with %d threads on cores %s, the three servers on core %s "
            "(one io thread), each access log on a file. `wrk -t%d -c64 -d%ds --latency "
            "http://127.0.0.1:<port>%s`; errors and non-2xx answers in all: %d.\n\n"
            "| access log | server | req/s (median) | p99 (median) | server CPU per request, "
            "us (median) |\n|---|---|---:|---:|---:|\n%s\n\n%s"
            % (b.runStamp(), args.rounds, args.duration, threads, b.cpuList(wrkCpus),
               b.cpuList(cpus[:1]), threads, args.duration, kPath, errors, "\n".join(tables),
               "".join(notes)))
    b.report(text, args.readme, kBegin, kEnd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
