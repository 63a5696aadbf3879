#!/usr/bin/env python3
"""Measures build/murla against nginx, h2o and lighttpd on the same cores, side by side.

Driven by bench/run, which installs the tools, builds the binaries and raises
the open-file limit first. Everything runs on 127.0.0.1; every server and
client started here is stopped by its pid, and every phase has a deadline.
"""

import argparse
import asyncio
import datetime
import json
import os
import platform
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import http.client

kBenchDir = os.path.dirname(os.path.abspath(__file__))
kRoot = os.path.dirname(kBenchDir)
kReadmeBegin = "<!-- results:begin -->"
kReadmeEnd = "<!-- results:end -->"
kStoredToken = "stored-token"
kValidExpiry = "2999-01-01T00:00:00Z"
kIdleConnections = 10000
kRenewalDelayMs = 2000
kStormRequests = 3000
kRefreshLifetime = 4
kRefreshBefore = 2
kRefreshPauseS = 0.05
kStartTimeout = 20.0

# key, label, connections, a new connection per request, the load: wrk opens its
# connections at once; "onebyone" opens them one after another, each answered before
# the next, as a client's pool grows, and then drives them all.
kCases = [
    ("ka64", "keep-alive, 64 connections", 64, False, "wrk"),
    ("ka1000", "keep-alive, 1,000 connections", 1000, False, "wrk"),
    ("close", "new connection per request, 64 clients", 64, True, "wrk"),
    ("onebyone", "keep-alive, 300 connections opened one by one", 300, False, "onebyone"),
]

# The servers of the throughput cases. "murla-buffered" is Murla with
# MURLA_ACCESS_LOG_BUFFERED=1; "nginx" answers with `return 200 '<body>'` (nginx at its
# fastest, the goals' peer), "nginx-static" serves the body from a file as h2o and
# lighttpd do; "nginx-multi" is nginx (return 200) with multi_accept on, measured on
# 1,000 connections only, where its default leaves a long tail of waiting accepts.
# "murla-baseline" is another Murla binary (--baseline), for comparing builds. "ceiling"
# (--ceiling, bench/ceiling.c) makes Murla's system calls for the same bytes and nothing
# else: the most a server making those calls reaches on these cores.
kPeers = ["murla", "murla-buffered", "murla-baseline", "ceiling", "nginx", "nginx-static",
          "nginx-multi", "h2o", "lighttpd"]
kPeerLabels = {"murla": "Murla", "murla-buffered": "Murla buffered",
               "murla-baseline": "Murla baseline", "ceiling": "ceiling",
               "nginx": "nginx return 200",
               "nginx-static": "nginx static file", "nginx-multi": "nginx multi_accept",
               "h2o": "h2o", "lighttpd": "lighttpd"}


def peerRuns(peer, case, peers=kPeers):
    return peer in peers and (peer != "nginx-multi" or case == "ka1000")


def parseArgs():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--murla", required=True, help="the murla binary")
    parser.add_argument("--fake-oauth", help="the fake OAuth launcher binary")
    parser.add_argument("--one-by-one", help="the load of connections opened one by one")
    parser.add_argument("--cases", default=",".join(c[0] for c in kCases),
                        help="throughput cases to run, comma-separated")
    parser.add_argument("--out", required=True, help="directory for the run's files")
    parser.add_argument("--quick", action="store_true",
                        help="one short round per case (a smoke run of about a minute)")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--duration", type=int, help="seconds per wrk run")
    parser.add_argument("--threads", default="1,2",
                        help="io threads (and nginx workers) to measure, comma-separated")
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--peers", default=",".join(kPeers),
                        help="servers of the throughput cases, comma-separated (from %s)"
                        % ",".join(kPeers))
    parser.add_argument("--baseline", help="another murla binary, measured as the peer "
                        "murla-baseline in the throughput cases")
    parser.add_argument("--ceiling", help="the ceiling server (bench/ceiling.c), measured as "
                        "the peer ceiling in the throughput cases")
    parser.add_argument("--throughput-only", action="store_true",
                        help="only the wrk cases (for comparing builds); nothing else runs")
    parser.add_argument("--readme", action="store_true",
                        help="write the table and the plot into bench/")
    args = parser.parse_args()
    args.rounds = args.rounds or (1 if args.quick else 5)
    args.duration = args.duration or (2 if args.quick else 4)
    args.threads = [int(t) for t in args.threads.split(",")]
    args.peers = [p for p in kPeers if p in args.peers.split(",")
                  and (p != "murla-baseline" or args.baseline) and (p != "ceiling" or args.ceiling)]
    if "murla" not in args.peers:
        parser.error("--peers must name murla: every ratio is Murla's")
    args.cases = [c for c in kCases if c[0] in args.cases.split(",")
                  and (c[4] != "onebyone" or args.one_by_one)]
    return args


def overheadParser(doc, out, threads=True):
    """The options the overhead benchmarks share; `out` is the run's directory under build/."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--murla", default=os.path.join(kRoot, "build", "murla"))
    parser.add_argument("--out", default=os.path.join(kRoot, "build", out))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=4, help="seconds per wrk run")
    if threads:
        parser.add_argument("--threads", default="1,2", help="io threads to measure",
                            type=lambda text: [int(t) for t in text.split(",")])
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--readme", action="store_true", help="write the table into bench/")
    return parser


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes


def freePort():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def allowedCpus():
    return sorted(os.sched_getaffinity(0))


def cpuList(cpus):
    return ",".join(str(c) for c in cpus)


class Server:
    """One started server: its name, port, pids and files."""

    def __init__(self, name, port, process, directory):
        self.name = name
        self.port = port
        self.process = process
        self.directory = directory

    def pids(self):
        """The server's process and, for nginx, h2o and lighttpd, their children."""
        pids = [self.process.pid]
        children = "/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)
        try:
            with open(children) as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
        return pids

    def rssKiB(self):
        total = 0
        for pid in self.pids():
            try:
                with open("/proc/%d/status" % pid) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def cpuSeconds(self):
        """User and system CPU the server's processes have used so far."""
        ticks = os.sysconf("SC_CLK_TCK")
        user = system = 0
        for pid in self.pids():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                user += int(fields[11])
                system += int(fields[12])
            except (OSError, IndexError, ValueError):
                pass
        return user / ticks, system / ticks

    def stop(self):
        if self.process.poll() is None:
            workers = self.pids()[1:]
            # nginx's and lighttpd's masters stop their workers on SIGTERM; murla just ends.
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            for pid in workers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def httpGet(port, path, timeout=2.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


def waitUntilAnswering(server, path, timeout=kStartTimeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if server.process.poll() is not None:
            raise RuntimeError("%s ended with status %d; see %s" %
                               (server.name, server.process.returncode, server.directory))
        try:
            status, _ = httpGet(server.port, path, timeout=1.0)
            if status == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("%s did not answer within %.0f s" % (server.name, timeout))


def writeTokenFile(directory, expires):
    token = {"access_token": kStoredToken, "expires_in": 2592000, "refresh_token": "r",
             "BaseTime": "2026-01-01T00:00:00Z", "ExpiresTime": expires}
    with open(os.path.join(directory, "token.json"), "w") as f:
        json.dump(token, f, separators=(",", ":"))


def murlaEnvironment(port, proxy, caFile=None, extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": str(port),
           "MURLA_MODE": "release", "CLIENT_ID": "bench-id", "CLIENT_SECRET": "bench-secret",
           "HTTPS_PROXY": proxy, "TZ": "UTC"}
    if caFile:
        env["SSL_CERT_FILE"] = caFile
    env.update(extra or {})
    return env


def startMurla(args, cpus, directory, expires=kValidExpiry, proxy="http://127.0.0.1:9",
               caFile=None, extra=None, binary=None, name="murla"):
    os.makedirs(directory, exist_ok=True)
    writeTokenFile(directory, expires)
    port = freePort()
    accessLog = open(os.path.join(directory, "murla-access.log"), "ab")
    errorLog = open(os.path.join(directory, "murla-stderr.log"), "ab")
    process = subprocess.Popen(["taskset", "-c", cpuList(cpus), binary or args.murla],
                               cwd=directory,
                               env=murlaEnvironment(port, proxy, caFile, extra),
                               stdin=subprocess.DEVNULL, stdout=accessLog, stderr=errorLog)
    accessLog.close()
    errorLog.close()
    server = Server(name, port, process, directory)
    server.accessLog = os.path.join(directory, "murla-access.log")
    return server


def startNginx(cpus, directory, body, multiAccept=False, static=False):
    os.makedirs(directory, exist_ok=True)
    port = freePort()
    with open(os.path.join(kBenchDir, "nginx.conf.in")) as f:
        config = f.read()
    if static:
        with open(os.path.join(directory, "token.json"), "w") as f:
            f.write(body)
        answer = "alias %s/token.json;" % directory
    else:
        escaped = body.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n")
        answer = "return 200 '%s';" % escaped
    config = (config.replace("@WORKERS@", str(len(cpus))).replace("@DIR@", directory)
              .replace("@PORT@", str(port)).replace("@CONNECTIONS@", str(kIdleConnections + 1024))
              .replace("@MULTI_ACCEPT@", "on" if multiAccept else "off")
              .replace("@ANSWER@", answer))
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w") as f:
        f.write(config)
    errorLog = open(os.path.join(directory, "nginx-stderr.log"), "ab")
    # In the foreground, so that the master stays our child and is stopped by its pid.
    process = subprocess.Popen(["taskset", "-c", cpuList(cpus), "nginx", "-p", directory,
                                "-c", conf, "-g", "daemon off;"], stdin=subprocess.DEVNULL,
                               stdout=errorLog, stderr=errorLog)
    errorLog.close()
    server = Server("nginx-multi" if multiAccept else "nginx-static" if static else "nginx",
                    port, process, directory)
    server.accessLog = os.path.join(directory, "nginx-access.log")
    return server


def startH2o(cpus, directory, body):
    os.makedirs(directory, exist_ok=True)
    port = freePort()
    with open(os.path.join(directory, "token.json"), "w") as f:
        f.write(body)
    with open(os.path.join(kBenchDir, "h2o.conf.in")) as f:
        config = f.read()
    import pwd
    config = (config.replace("@THREADS@", str(len(cpus))).replace("@DIR@", directory)
              .replace("@PORT@", str(port)).replace("@CONNECTIONS@", str(kIdleConnections + 1024))
              .replace("@USER@", pwd.getpwuid(os.getuid()).pw_name))
    conf = os.path.join(directory, "h2o.conf")
    with open(conf, "w") as f:
        f.write(config)
    errorLog = open(os.path.join(directory, "h2o-stderr.log"), "ab")
    process = subprocess.Popen(["taskset", "-c", cpuList(cpus), "h2o", "-c", conf],
                               stdin=subprocess.DEVNULL, stdout=errorLog, stderr=errorLog)
    errorLog.close()
    server = Server("h2o", port, process, directory)
    server.accessLog = os.path.join(directory, "h2o-access.log")
    return server


def startLighttpd(cpus, directory, body):
    os.makedirs(os.path.join(directory, "docroot"), exist_ok=True)
    port = freePort()
    with open(os.path.join(directory, "token.json"), "w") as f:
        f.write(body)
    with open(os.path.join(kBenchDir, "lighttpd.conf.in")) as f:
        config = f.read()
    # It refuses to raise its descriptors past the hard limit, and to hold more
    # connections than half of them.
    import resource
    fds = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 3 * (kIdleConnections + 1024))
    config = (config.replace("@WORKERS@", str(len(cpus))).replace("@DIR@", directory)
              .replace("@PORT@", str(port)).replace("@FDS@", str(fds))
              .replace("@CONNECTIONS@", str(min(kIdleConnections + 1024, fds // 2 - 64))))
    conf = os.path.join(directory, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(config)
    errorLog = open(os.path.join(directory, "lighttpd-stderr.log"), "ab")
    # -D keeps the master in the foreground, our child, stopped by its pid. On SIGTERM
    # the master with workers signals its whole process group: a group of its own.
    process = subprocess.Popen(["taskset", "-c", cpuList(cpus), "lighttpd", "-D", "-f", conf],
                               stdin=subprocess.DEVNULL, stdout=errorLog, stderr=errorLog,
                               start_new_session=True)
    errorLog.close()
    server = Server("lighttpd", port, process, directory)
    server.accessLog = os.path.join(directory, "lighttpd-access.log")
    return server


def startCeiling(args, cpus, directory):
    """The ceiling: its access-log lines go to a file, as Murla's do."""
    os.makedirs(directory, exist_ok=True)
    port = freePort()
    accessLog = open(os.path.join(directory, "ceiling-access.log"), "ab")
    process = subprocess.Popen(["taskset", "-c", cpuList(cpus), args.ceiling, "--port", str(port),
                                "--threads", str(len(cpus))], stdin=subprocess.DEVNULL,
                               stdout=accessLog, stderr=subprocess.DEVNULL)
    accessLog.close()
    server = Server("ceiling", port, process, directory)
    server.accessLog = os.path.join(directory, "ceiling-access.log")
    return server


def startPeer(args, name, cpus, directory):
    body = expectedBody()
    where = os.path.join(directory, name)
    if name == "murla":
        return startMurla(args, cpus, where)
    if name == "murla-buffered":
        return startMurla(args, cpus, where, extra={"MURLA_ACCESS_LOG_BUFFERED": "1"},
                          name=name)
    if name == "murla-baseline":
        return startMurla(args, cpus, where, binary=args.baseline, name=name)
    if name == "ceiling":
        return startCeiling(args, cpus, where)
    if name in ("nginx", "nginx-static", "nginx-multi"):
        return startNginx(cpus, where, body, multiAccept=name == "nginx-multi",
                          static=name == "nginx-static")
    if name == "lighttpd":
        return startLighttpd(cpus, where, body)
    return startH2o(cpus, where, body)


def startPeers(args, names, cpus, directory):
    """Starts the named servers on the same cores and checks that they answer alike."""
    body = expectedBody()
    servers = {}
    try:
        for name in names:
            servers[name] = startPeer(args, name, cpus, directory)
        for server in servers.values():
            waitUntilAnswering(server, "/api/token")
            status, answer = httpGet(server.port, "/api/token")
            if status != 200 or answer.decode() != body:
                raise RuntimeError("%s answered %d %r, expected %r" % (server.name, status, answer, body))
    except Exception:
        for server in servers.values():
            server.stop()
        raise
    return servers


def expectedBody():
    expires = datetime.datetime.fromisoformat(kValidExpiry.replace("Z", "+00:00"))
    return '{"Token":"%s","ExpiresTime":%d}\n' % (kStoredToken, int(expires.timestamp()))


# ---------------------------------------------------------------------- wrk

kUnits = {"us": 1.0, "ms": 1000.0, "s": 1000000.0, "m": 60000000.0}


def parseDuration(text):
    match = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(match.group(1)) * kUnits[match.group(2)]


def parseWrk(output):
    result = {"rps": 0.0, "p50": None, "p99": None, "requests": 0, "non2xx": 0, "errors": 0}
    for line in output.splitlines():
        line = line.strip()
        if line.startswith("Requests/sec:"):
            result["rps"] = float(line.split()[1])
        elif re.match(r"^50(\.0+)?%\s", line):
            result["p50"] = parseDuration(line.split()[1])
        elif re.match(r"^99(\.0+)?%\s", line):
            result["p99"] = parseDuration(line.split()[1])
        elif re.match(r"^\d+ requests in", line):
            result["requests"] = int(line.split()[0])
        elif line.startswith("Non-2xx or 3xx responses:"):
            result["non2xx"] = int(line.split(":")[1])
        elif line.startswith("Socket errors:"):
            result["errors"] = sum(int(n) for n in re.findall(r"\d+", line))
    return result


def runWrk(args, cpus, port, path, connections, close, duration):
    threads = max(1, min(args.wrk_threads, len(cpus), connections))
    command = ["taskset", "-c", cpuList(cpus), "wrk", "-t%d" % threads, "-c%d" % connections,
               "-d%ds" % duration, "--latency"]
    if close:
        command += ["-H", "Connection: close"]
    command.append("http://127.0.0.1:%d%s" % (port, path))
    done = subprocess.run(command, capture_output=True, text=True, timeout=duration + 30)
    result = parseWrk(done.stdout)
    result["command"] = " ".join(command)
    # Zero answers is a measurement (a stalled server), not a failure of wrk.
    if done.returncode != 0 or not re.search(r"^\s*\d+ requests in", done.stdout, re.M):
        raise RuntimeError("wrk failed: %s\n%s%s" % (result["command"], done.stdout, done.stderr))
    return result


def runOneByOne(args, cpus, port, path, connections, duration):
    threads = max(1, min(args.wrk_threads, len(cpus)))
    command = ["taskset", "-c", cpuList(cpus), args.one_by_one, "--port", str(port),
               "--connections", str(connections), "--threads", str(threads),
               "--seconds", str(duration), "--path", path]
    done = subprocess.run(command, capture_output=True, text=True, timeout=duration + 60)
    fields = done.stdout.split()
    if done.returncode != 0 or len(fields) < 14:
        raise RuntimeError("%s failed:\n%s%s" % (" ".join(command), done.stdout, done.stderr))
    value = dict(zip(fields[0::2], fields[1::2]))
    return {"rps": float(value["rps"]), "p50": float(value["p50_us"]),
            "p99": float(value["p99_us"]), "requests": int(value["requests"]), "non2xx": 0,
            "errors": int(value["errors"]), "openedS": float(value["opened_s"]),
            "reopened": int(value.get("reopened", 0)),
            "command": " ".join(command)}


def runLoad(args, cpus, port, case, duration):
    key, label, connections, close, load = case
    if load == "onebyone":
        return runOneByOne(args, cpus, port, "/api/token", connections, duration)
    return runWrk(args, cpus, port, "/api/token", connections, close, duration)


def emptyLog(server):
    """Drops what the access log holds; both servers append, so they carry on."""
    try:
        size = os.path.getsize(server.accessLog)
        os.truncate(server.accessLog, 0)
        return size
    except OSError:
        return 0


# --------------------------------------------------------------- the phases


def measureThroughput(args, serverCpus, wrkCpus, directory, results):
    threads = len(serverCpus)
    names = [p for p in kPeers if any(peerRuns(p, c[0], args.peers) for c in args.cases)]
    servers = startPeers(args, names, serverCpus, directory)
    try:
        for server in servers.values():
            runWrk(args, wrkCpus, server.port, "/api/token", 64, False, 1)
            emptyLog(server)
        for case in args.cases:
            key = case[0]
            for round in range(args.rounds):
                # Each round in another order, so that no server always goes first.
                order = [n for n in names if peerRuns(n, key, args.peers)]
                shift = round % len(order)
                for name in order[shift:] + order[:shift]:
                    server = servers[name]
                    userBefore, systemBefore = server.cpuSeconds()
                    result = runLoad(args, wrkCpus, server.port, case, args.duration)
                    userAfter, systemAfter = server.cpuSeconds()
                    answered = max(1, result["requests"])
                    result.update({"threads": threads, "case": key, "round": round,
                                   "server": name, "logBytes": emptyLog(server),
                                   "userUs": (userAfter - userBefore) * 1e6 / answered,
                                   "systemUs": (systemAfter - systemBefore) * 1e6 / answered})
                    result["cpuUs"] = result["userUs"] + result["systemUs"]
                    results.append(result)
                    log("  %d thread(s) %-8s round %d %-14s %10.0f req/s  p50 %8.0f us  p99 %8.0f us"
                        "  cpu/request user %.2f us system %.2f us%s"
                        % (threads, key, round + 1, name, result["rps"], result["p50"] or 0,
                           result["p99"] or 0, result["userUs"], result["systemUs"],
                           problems(result)))
                    if server.process.poll() is not None:
                        raise RuntimeError("%s ended during the run" % name)
    finally:
        for server in servers.values():
            server.stop()


def problems(result):
    notes = []
    if result["non2xx"]:
        notes.append("%d non-2xx" % result["non2xx"])
    if result["errors"]:
        notes.append("%d socket errors" % result["errors"])
    return ("  (" + ", ".join(notes) + ")") if notes else ""


def holdIdle(server, connections):
    """Holds idle keep-alive connections and returns the growth of RSS and the check."""
    for _ in range(100):
        httpGet(server.port, "/api/token")
    time.sleep(0.5)
    before = server.rssKiB()
    client = subprocess.Popen([sys.executable, os.path.join(kBenchDir, "idle_conns.py"),
                               "--port", str(server.port), "--connections", str(connections)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        held = int(client.stdout.readline().split()[1])
        time.sleep(1.0)
        after = server.rssKiB()
        client.stdin.write("check\n")
        client.stdin.flush()
        answered = int(client.stdout.readline().split()[1])
        fresh, _ = httpGet(server.port, "/api/token")
        client.stdin.write("close\n")
        client.stdin.flush()
        client.wait(timeout=30)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    return {"server": server.name, "held": held, "rssBeforeKiB": before, "rssAfterKiB": after,
            "bytesPerConnection": (after - before) * 1024.0 / max(1, held),
            "answered": answered, "freshStatus": fresh}


def measureIdle(args, serverCpus, directory, results):
    servers = startPeers(args, ["murla", "nginx", "h2o"], serverCpus, directory)
    try:
        for server in servers.values():
            result = holdIdle(server, kIdleConnections)
            result["threads"] = len(serverCpus)
            results.append(result)
            log("  %d thread(s) idle %-5s held %d: %d KiB -> %d KiB, %.0f B per connection; "
                "%d answered on them, new connection: %d"
                % (result["threads"], server.name, result["held"], result["rssBeforeKiB"],
                   result["rssAfterKiB"], result["bytesPerConnection"], result["answered"],
                   result["freshStatus"]))
    finally:
        for server in servers.values():
            server.stop()


class FakeOAuth:
    """The fake token service, started with its answer delayed."""

    def __init__(self, binary, directory, delayMs, expiresIn=0):
        os.makedirs(directory, exist_ok=True)
        self.logPath = os.path.join(directory, "fake-oauth.log")
        self.log = open(self.logPath, "ab")
        # It also stops when its standard input closes, so it cannot outlive this script.
        self.process = subprocess.Popen([binary, "--delay-ms", str(delayMs), "--expires-in",
                                         str(expiresIn), "--lifetime-s", "600"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 3 or line[0] != "listening":
            self.stop()
            raise RuntimeError("the fake OAuth service did not start; see %s" % directory)
        self.port = int(line[1])
        self.caFile = line[2]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()

    def answered(self):
        """The number of token requests it answered, from its last words (after stop)."""
        with open(self.logPath, errors="replace") as f:
            counts = re.findall(r"answered (\d+) token requests", f.read())
        return int(counts[-1]) if counts else None


def renewLoop(port, seconds, record):
    """Asks for the expired token over and over on one connection: a renewal each time."""
    end = time.monotonic() + seconds
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=kRenewalDelayMs / 1000.0 + 10)
    try:
        while time.monotonic() < end:
            start = time.monotonic()
            conn.request("GET", "/api/token")
            answer = conn.getresponse()
            answer.read()
            record.append((answer.status, time.monotonic() - start))
    except OSError as failure:
        record.append((0, str(failure)))
    finally:
        conn.close()


def startRenewingMurla(args, serverCpus, directory, fake):
    """Murla with an expired stored token behind `fake`, whose answers expire at once:
    every /api/token request renews, and each renewal waits for the fake."""
    murla = startMurla(args, serverCpus, os.path.join(directory, "murla"),
                       expires="2000-01-01T00:00:00Z",
                       proxy="http://127.0.0.1:%d" % fake.port, caFile=fake.caFile)
    try:
        waitUntilAnswering(murla, "/", timeout=kStartTimeout + kRenewalDelayMs / 1000.0)
    except BaseException:
        murla.stop()
        raise
    return murla


def measureRenewal(args, serverCpus, wrkCpus, directory, results):
    threads = len(serverCpus)
    fake = FakeOAuth(args.fake_oauth, os.path.join(directory, "fake"), kRenewalDelayMs)
    murla = None
    try:
        murla = startRenewingMurla(args, serverCpus, directory, fake)
        runWrk(args, wrkCpus, murla.port, "/", 64, False, 1)
        for round in range(args.rounds):
            base = runWrk(args, wrkCpus, murla.port, "/", 64, False, args.duration)
            emptyLog(murla)
            record = []
            renewer = threading.Thread(target=renewLoop,
                                       args=(murla.port, args.duration + 0.5, record))
            renewer.start()
            time.sleep(0.25)  # the first renewal is under way before wrk starts
            during = runWrk(args, wrkCpus, murla.port, "/", 64, False, args.duration)
            renewer.join(timeout=args.duration + 30)
            emptyLog(murla)
            waits = [r[1] for r in record if r[0] == 200]
            result = {"threads": threads, "round": round, "baseRps": base["rps"],
                      "renewalRps": during["rps"], "ratio": during["rps"] / base["rps"] if base["rps"] else 0.0,
                      "renewals": len(waits), "failures": len(record) - len(waits),
                      "shortestRenewal": min(waits) if waits else None,
                      "baseP99": base["p99"], "renewalP99": during["p99"],
                      "non2xx": base["non2xx"] + during["non2xx"],
                      "errors": base["errors"] + during["errors"]}
            results.append(result)
            log("  %d thread(s) renewal round %d: %.0f req/s without, %.0f req/s during "
                "(%.2f); %d renewal(s), shortest %.2f s%s"
                % (threads, round + 1, result["baseRps"], result["renewalRps"], result["ratio"],
                   result["renewals"], result["shortestRenewal"] or 0.0,
                   ("; %d failed" % result["failures"]) if result["failures"] else ""))
    finally:
        if murla:
            murla.stop()
        fake.stop()
    expiredLines = 0
    with open(os.path.join(directory, "murla", "murla-stderr.log"), errors="replace") as f:
        expiredLines = sum(1 for line in f if "Token expires, try to refresh one." in line)
    log("  %d thread(s) renewal: murla logged %d renewals" % (threads, expiredLines))


def countLogLines(server, text):
    with open(os.path.join(server.directory, "murla-stderr.log"), errors="replace") as f:
        return sum(1 for line in f if text in line)


def taskCount(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


class Sampler:
    """Samples a process's thread count and resident memory until stopped."""

    def __init__(self, server, period=0.01):
        self.server = server
        self.period = period
        self.peakThreads = taskCount(server.process.pid)
        self.peakRssKiB = server.rssKiB()
        self.running = True
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while self.running:
            self.peakThreads = max(self.peakThreads, taskCount(self.server.process.pid))
            self.peakRssKiB = max(self.peakRssKiB, self.server.rssKiB())
            time.sleep(self.period)

    def stop(self):
        self.running = False
        self.thread.join()


async def stormClients(port, count, deadline):
    """Sends `count` GET /api/token at once, each on a connection of its own."""
    async def one():
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), deadline)
            writer.write(b"GET /api/token HTTP/1.1\r\nHost: murla\r\nConnection: close\r\n\r\n")
            await writer.drain()
            data = await asyncio.wait_for(reader.read(), deadline)
            writer.close()
            parts = data.split(b" ", 2)
            return int(parts[1]) if data.startswith(b"HTTP/1.1 ") and len(parts) > 1 else 0
        except (OSError, asyncio.TimeoutError, ValueError):
            return 0
    return await asyncio.gather(*(one() for _ in range(count)))


def measureStorm(args, serverCpus, directory, results):
    """3,000 GET /api/token at once on an expired token, the fake answering in 2 s."""
    threads = len(serverCpus)
    fake = FakeOAuth(args.fake_oauth, os.path.join(directory, "fake"), kRenewalDelayMs)
    murla = None
    try:
        murla = startRenewingMurla(args, serverCpus, directory, fake)
        time.sleep(0.5)
        threadsBefore = taskCount(murla.process.pid)
        rssBefore = murla.rssKiB()
        sampler = Sampler(murla)
        started = time.monotonic()
        statuses = asyncio.run(stormClients(murla.port, kStormRequests, 120.0))
        elapsed = time.monotonic() - started
        sampler.stop()
        alive = murla.process.poll() is None
        renewals = countLogLines(murla, "Token expires, try to refresh one.")
    finally:
        if murla:
            murla.stop()
        fake.stop()
    result = {"threads": threads, "requests": kStormRequests,
              "ok": sum(1 for s in statuses if s == 200), "elapsed": elapsed,
              "threadsBefore": threadsBefore, "threadsPeak": sampler.peakThreads,
              "rssBeforeKiB": rssBefore, "rssPeakKiB": sampler.peakRssKiB,
              "bytesPerRenewal": (sampler.peakRssKiB - rssBefore) * 1024.0 / kStormRequests,
              "renewals": renewals, "fakeAnswered": fake.answered(), "alive": alive}
    results.append(result)
    log("  %d io thread(s) storm: %d of %d answered 200 in %.1f s; threads %d -> peak %d; "
        "RSS %d -> %d KiB (%.0f B per renewal); %d renewals logged, fake answered %s"
        % (threads, result["ok"], kStormRequests, elapsed, threadsBefore, sampler.peakThreads,
           rssBefore, sampler.peakRssKiB, result["bytesPerRenewal"], renewals,
           result["fakeAnswered"]))


def measureRefresh(args, serverCpus, directory, results):
    """MURLA_REFRESH_BEFORE with short-lived tokens: no request may find one expired."""
    duration = 10 if args.quick else 60
    fake = FakeOAuth(args.fake_oauth, os.path.join(directory, "fake"), 100, kRefreshLifetime)
    murla = None
    answers, expired, failed, slowest = 0, 0, 0, 0.0
    try:
        murla = startMurla(args, serverCpus, os.path.join(directory, "murla"),
                           expires="2000-01-01T00:00:00Z",
                           proxy="http://127.0.0.1:%d" % fake.port, caFile=fake.caFile,
                           extra={"MURLA_REFRESH_BEFORE": str(kRefreshBefore)})
        waitUntilAnswering(murla, "/")
        conn = http.client.HTTPConnection("127.0.0.1", murla.port, timeout=10)
        end = time.monotonic() + duration
        try:
            while time.monotonic() < end:
                asked = time.time()
                started = time.monotonic()
                conn.request("GET", "/api/token")
                answer = conn.getresponse()
                body = answer.read()
                slowest = max(slowest, time.monotonic() - started)
                answers += 1
                if answer.status != 200:
                    failed += 1
                elif json.loads(body)["ExpiresTime"] < int(asked):
                    expired += 1
                time.sleep(kRefreshPauseS)
        finally:
            conn.close()
        renewedOnRequest = countLogLines(murla, "Token expires, try to refresh one.")
        background = countLogLines(murla, "in the background")
        with open(murla.accessLog, errors="replace") as f:
            accessLines = sum(1 for line in f if "/api/token" in line)
    finally:
        if murla:
            murla.stop()
        fake.stop()
    result = {"threads": len(serverCpus), "seconds": duration, "lifetime": kRefreshLifetime,
              "margin": kRefreshBefore, "answers": answers, "expired": expired, "failed": failed,
              "slowest": slowest, "renewedOnRequest": renewedOnRequest, "background": background,
              "accessLines": accessLines, "fakeAnswered": fake.answered()}
    results.append(result)
    log("  refresh before expiry: %d answers over %d s (%d in the access log), %d expired, "
        "%d not 200, slowest %.1f ms; %d background renewals, %d on request, fake answered %s"
        % (answers, duration, accessLines, expired, failed, slowest * 1000.0, background,
           renewedOnRequest, result["fakeAnswered"]))


# ------------------------------------------------------------------- report


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def rowMedian(rows, key, field="rps"):
    """The median over the rounds of one server's (or path's) `field`."""
    return statistics.median(r[key][field] for r in rows)


def rowRatio(rows, top, bottom, field="rps"):
    """The median over the rounds of the per-round ratio top/bottom of `field`."""
    return statistics.median(r[top][field] / r[bottom][field] for r in rows)


def formatLatency(us):
    if us is None:
        return "-"
    return "%.0f us" % us if us < 1000 else "%.2f ms" % (us / 1000.0)


def roundRatios(runs, top, bottom, rounds, field="rps"):
    """The ratio top/bottom of `field` in each round where both ran."""
    ratios = []
    for round in range(rounds):
        t = [r for r in runs if r["server"] == top and r["round"] == round]
        b = [r for r in runs if r["server"] == bottom and r["round"] == round]
        if t and b and t[0][field] and b[0][field]:
            ratios.append(t[0][field] / b[0][field])
    return ratios


def summarise(args, throughput, idle, renewal):
    rows = []
    for threads in args.threads:
        for key, label, _, close, _ in args.cases:
            runs = [r for r in throughput if r["threads"] == threads and r["case"] == key]
            if not runs:
                continue
            row = {"threads": threads, "case": key, "label": label, "keepAlive": not close,
                   "problems": sum(r["non2xx"] + r["errors"] for r in runs)}
            for peer in kPeers:
                mine = [r for r in runs if r["server"] == peer]
                row[peer] = None if not mine else {
                    "rps": median([r["rps"] for r in mine]),
                    "p50": median([r["p50"] for r in mine]),
                    "p99": median([r["p99"] for r in mine]),
                    "userUs": median([r["userUs"] for r in mine]),
                    "systemUs": median([r["systemUs"] for r in mine]),
                    "cpuUs": median([r["userUs"] + r["systemUs"] for r in mine]),
                    "errors": sum(r["non2xx"] + r["errors"] for r in mine)}
            # p99 against nginx with multi_accept on where it ran (see kPeers).
            p99Nginx = "nginx-multi" if row["nginx-multi"] else "nginx"
            row["p99Nginx"] = p99Nginx
            for name, top, bottom, field in [
                    ("murla/ceiling", "murla", "ceiling", "rps"),
                    ("baseline/ceiling", "murla-baseline", "ceiling", "rps"),
                    ("buffered/ceiling", "murla-buffered", "ceiling", "rps"),
                    ("murla/nginx", "murla", "nginx", "rps"),
                    ("murla/nginx-static", "murla", "nginx-static", "rps"),
                    ("murla/h2o", "murla", "h2o", "rps"),
                    ("murla/lighttpd", "murla", "lighttpd", "rps"),
                    ("murla/baseline", "murla", "murla-baseline", "rps"),
                    ("buffered/nginx", "murla-buffered", "nginx", "rps"),
                    ("buffered/nginx-static", "murla-buffered", "nginx-static", "rps"),
                    ("buffered/h2o", "murla-buffered", "h2o", "rps"),
                    ("buffered/lighttpd", "murla-buffered", "lighttpd", "rps"),
                    ("p99 murla/ceiling", "murla", "ceiling", "p99"),
                    ("p99 murla/nginx", "murla", p99Nginx, "p99"),
                    ("p99 murla/nginx-static", "murla", "nginx-static", "p99"),
                    ("p99 murla/h2o", "murla", "h2o", "p99"),
                    ("p99 murla/lighttpd", "murla", "lighttpd", "p99"),
                    ("p99 murla/baseline", "murla", "murla-baseline", "p99"),
                    ("p99 buffered/nginx", "murla-buffered", p99Nginx, "p99"),
                    ("user murla/baseline", "murla", "murla-baseline", "userUs"),
                    ("cpu murla/ceiling", "murla", "ceiling", "cpuUs")]:
                ratios = roundRatios(runs, top, bottom, args.rounds, field)
                row[name] = median(ratios)
                row[name + " rounds"] = ratios
            rows.append(row)
    return rows


def scaling(rows):
    """Murla's requests per second at 2 io threads over those at 1, per case."""
    out = {}
    for row in rows:
        if row["threads"] != 2 or not row["murla"]:
            continue
        one = [r for r in rows if r["threads"] == 1 and r["case"] == row["case"] and r["murla"]]
        if one and one[0]["murla"]["rps"]:
            out[row["case"]] = row["murla"]["rps"] / one[0]["murla"]["rps"]
    return out


def ratioText(value):
    return "-" if value is None else "%.2f" % value


def spreadText(row, key):
    """The median of the per-round ratios and, over more than one round, their range."""
    value, rounds = row[key], row.get(key + " rounds") or []
    if value is None:
        return "-"
    if len(rounds) < 2:
        return "%.2f" % value
    return "%.2f (%.2f-%.2f)" % (value, min(rounds), max(rounds))


def rpsText(peer):
    return "-" if not peer else "%.0f" % peer["rps"]


def p99Text(peer):
    return "-" if not peer else formatLatency(peer["p99"])


def table(rows, columns):
    """A markdown table of the rows, io threads and case first; a column whose every cell
    is "-" (a server that did not run) is left out."""
    cells = [[f(row) for _, f in columns] for row in rows]
    keep = [i for i in range(len(columns)) if any(c[i] != "-" for c in cells)]
    out = ["| io threads | case | " + " | ".join(columns[i][0] for i in keep) + " |",
           "|---|---|" + "---:|" * len(keep)]
    for row, c in zip(rows, cells):
        out.append("| %d | %s | %s |" % (row["threads"], row["label"],
                                         " | ".join(c[i] for i in keep)))
    return out


def markdown(args, rows, idle, renewal, machine, storm=(), refresh=()):
    out = []
    out.append("Run of %s on %s (%d cores allowed, %s), %d round(s) of %d s per case and server, "
               "the servers' order rotating over the rounds; load with %d threads on cores %s, "
               "servers on cores %s."
               % (machine["date"], machine["host"], machine["cores"], machine["model"],
                  args.rounds, args.duration, machine["wrkThreads"], machine["wrkCpus"],
                  machine["serverCpus"]))
    out.append("")
    out.append("Machine: nproc %d, %s, Linux %s. Command: `bench/run%s`; load per case:"
               % (machine["nproc"], machine["model"], machine["kernel"],
                  (" " + machine["options"]) if machine["options"] else ""))
    out.append("")
    for key, label, connections, close, load in args.cases:
        if load == "onebyone":
            out.append("- %s: `murla_bench_one_by_one --connections %d --threads %d --seconds %d`"
                       % (label, connections, machine["wrkThreads"], args.duration))
            continue
        out.append("- %s: `wrk -t%d -c%d -d%ds --latency%s http://127.0.0.1:<port>/api/token`"
                   % (label, min(machine["wrkThreads"], connections), connections, args.duration,
                      " -H 'Connection: close'" if close else ""))
    out.append("")
    out.append("nginx return 200 is nginx answering from its configuration (`return 200 "
               "'<body>'`: nginx at its fastest, the goals' peer); nginx static file serves the "
               "same body from a file (`alias`), as h2o and lighttpd do. Every Murla/nginx and "
               "buffered/nginx ratio names which of the two it is against.")
    out.append("")
    if "ceiling" in args.peers:
        out.append("The ceiling (bench/ceiling.c) makes Murla's system calls for the same request "
                   "and answer bytes, with an access-log line of the same length to the same kind "
                   "of file, and does no other work: Murla/ceiling is how close Murla comes to "
                   "what these system calls allow on these cores.")
        out.append("")
    out.append("Requests per second (medians over the rounds) and the medians of the per-round "
               "ratios, with their range over the rounds in brackets:")
    out.append("")
    peers = [p for p in kPeers if p != "nginx-multi"]
    rpsColumns = [(kPeerLabels[p], (lambda row, p=p: rpsText(row[p]))) for p in peers]
    ratioColumns = [("Murla/ceiling", "murla/ceiling"), ("baseline/ceiling", "baseline/ceiling"),
                    ("buffered/ceiling", "buffered/ceiling"),
                    ("Murla/nginx return 200", "murla/nginx"),
                    ("Murla/nginx static file", "murla/nginx-static"), ("Murla/h2o", "murla/h2o"),
                    ("Murla/lighttpd", "murla/lighttpd"), ("Murla/baseline", "murla/baseline"),
                    ("buffered/nginx return 200", "buffered/nginx"),
                    ("buffered/nginx static file", "buffered/nginx-static"),
                    ("buffered/h2o", "buffered/h2o"), ("buffered/lighttpd", "buffered/lighttpd")]
    rpsColumns += [(h, (lambda row, k=k: spreadText(row, k))) for h, k in ratioColumns]
    out += table(rows, rpsColumns)
    grown = scaling(rows)
    if grown:
        out.append("")
        out.append("Murla at 2 io threads over 1: " + "; ".join(
            "%s %.2f" % (dict((c[0], c[1]) for c in kCases)[k], v) for k, v in grown.items()) + ".")
    out.append("")
    out.append("Latency (medians over the rounds; the p99 ratios are medians of per-round ratios; "
               "p99 Murla/nginx return 200 is against nginx with multi_accept on where it ran):")
    out.append("")
    latencyColumns = [("Murla p50", lambda row: "-" if not row["murla"]
                       else formatLatency(row["murla"]["p50"]))]
    latencyColumns += [(kPeerLabels[p] + " p99", (lambda row, p=p: p99Text(row[p])))
                       for p in kPeers]
    latencyColumns += [(h, (lambda row, k=k: spreadText(row, k))) for h, k in [
        ("p99 Murla/ceiling", "p99 murla/ceiling"),
        ("p99 Murla/nginx return 200", "p99 murla/nginx"),
        ("p99 Murla/nginx static file", "p99 murla/nginx-static"),
        ("p99 Murla/h2o", "p99 murla/h2o"), ("p99 Murla/lighttpd", "p99 murla/lighttpd"),
        ("p99 Murla/baseline", "p99 murla/baseline")]]
    ran = [p for p in peers if any(row[p] for row in rows)]
    latencyColumns.append(("errors " + "/".join(kPeerLabels[p] for p in ran),
                           lambda row: "/".join("-" if not row[p] else str(row[p]["errors"])
                                                for p in ran)))
    out += table(rows, latencyColumns)
    out.append("")
    out.append("CPU per request (each server's user + system time over the run, divided by the "
               "answers; medians over the rounds):")
    out.append("")
    out += table(rows, [(kPeerLabels[p], (lambda row, p=p: "-" if not row[p] else
                                          "%.2f + %.2f us" % (row[p]["userUs"] or 0,
                                                              row[p]["systemUs"] or 0)))
                        for p in peers] +
                 [("CPU Murla/ceiling", lambda row: spreadText(row, "cpu murla/ceiling"))])
    if any(row["problems"] for row in rows):
        out.append("")
        out.append("Errors are the load's socket errors (mostly wrk's 2 s timeout) and non-2xx "
                   "answers, summed over the rounds.")
    if idle:
        out.append("")
        out.append("| io threads | server | idle connections held | RSS before | RSS after | "
                   "per connection | answered on them afterwards | new connection |")
        out.append("|---|---|---:|---:|---:|---:|---:|---:|")
        for r in idle:
            out.append("| %d | %s | %d | %d KiB | %d KiB | %.0f B | %d | %d |" % (
                r["threads"], r["server"], r["held"], r["rssBeforeKiB"], r["rssAfterKiB"],
                r["bytesPerConnection"], r["answered"], r["freshStatus"]))
    if renewal:
        out.append("")
        out.append("| io threads | GET / req/s without renewal | during renewals | "
                   "during/without (median) | renewals answered (shortest) |")
        out.append("|---|---:|---:|---:|---:|")
        for threads in args.threads:
            runs = [r for r in renewal if r["threads"] == threads]
            if not runs:
                continue
            out.append("| %d | %.0f | %.0f | %.2f | %d (%.2f s) |" % (
                threads, median([r["baseRps"] for r in runs]),
                median([r["renewalRps"] for r in runs]), median([r["ratio"] for r in runs]),
                sum(r["renewals"] for r in runs),
                min((r["shortestRenewal"] for r in runs if r["shortestRenewal"]), default=0.0)))
    if storm:
        out.append("")
        out.append("Renewal storm: %d GET /api/token at once on an expired token, each on its own "
                   "connection, the fake token service answering each renewal after %d s."
                   % (kStormRequests, kRenewalDelayMs // 1000))
        out.append("")
        out.append("| io threads | answered 200 | all answered after | threads before | "
                   "threads at most | RSS before | RSS at most | RSS growth per renewal in flight | "
                   "renewals logged | fake answered |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in storm:
            out.append("| %d | %d of %d | %.1f s | %d | %d | %d KiB | %d KiB | %.0f B | %d | %s |" % (
                r["threads"], r["ok"], r["requests"], r["elapsed"], r["threadsBefore"],
                r["threadsPeak"], r["rssBeforeKiB"], r["rssPeakKiB"], r["bytesPerRenewal"],
                r["renewals"], r["fakeAnswered"]))
    if refresh:
        out.append("")
        out.append("Refresh before expiry: tokens living %d s, `MURLA_REFRESH_BEFORE=%d`, one "
                   "client asking every %d ms on one connection."
                   % (kRefreshLifetime, kRefreshBefore, int(kRefreshPauseS * 1000)))
        out.append("")
        out.append("| io threads | seconds | answers | access-log lines | expired answers | "
                   "renewed on request | background renewals | fake answered | slowest answer |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in refresh:
            out.append("| %d | %d | %d | %d | %d | %d | %d | %s | %s |" % (
                r["threads"], r["seconds"], r["answers"], r["accessLines"], r["expired"],
                r["renewedOnRequest"], r["background"], r["fakeAnswered"],
                formatLatency(r["slowest"] * 1e6)))
    return "\n".join(out) + "\n"


def figures(rows, idle, renewal, storm=(), refresh=()):
    """The targets, each with its verdict."""
    lines = []
    # Against nginx return 200 (nginx at its fastest), h2o and lighttpd; nginx static
    # file is the tables' second nginx row, with no goal of its own.
    for row in rows:
        ratio = row["murla/ceiling"]
        if row["case"] in ("ka64", "ka1000", "close") and ratio is not None:
            rounds = row["murla/ceiling rounds"]
            lines.append("throughput Murla/ceiling >= 0.95, %d thread(s), %s: %.3f (rounds %.2f-%.2f) %s"
                         % (row["threads"], row["label"], ratio, min(rounds), max(rounds),
                            "met" if ratio >= 0.95 else "MISSED"))
    goals = {"ka64": 1.15, "ka1000": 1.2, "close": 1.15}
    for row in rows:
        for peer in ("nginx", "h2o", "lighttpd"):
            ratio = row["murla/" + peer]
            if row["case"] not in goals or ratio is None:
                continue
            target = goals[row["case"]]
            lines.append("throughput Murla/%s >= %.2f, %d thread(s), %s: %.3f %s"
                         % (kPeerLabels[peer], target, row["threads"], row["label"], ratio,
                            "met" if ratio >= target else "MISSED"))
    for row in rows:
        ratio = row["buffered/nginx"]
        if row["case"] == "ka64" and ratio is not None:
            lines.append("throughput Murla buffered/nginx return 200 >= 1.45, %d thread(s), %s: "
                         "%.3f %s" % (row["threads"], row["label"], ratio,
                                      "met" if ratio >= 1.45 else "MISSED"))
    for row in rows:
        if row["keepAlive"] and row["murla"] and row["murla"]["userUs"] is not None:
            user = row["murla"]["userUs"]
            lines.append("user time per kept request <= 0.50 us, %d thread(s), %s: %.2f us %s"
                         % (row["threads"], row["label"], user, "met" if user <= 0.5 else "MISSED"))
    grown = scaling(rows)
    for key in ("ka64", "ka1000"):
        if key in grown:
            lines.append("%s, Murla at 2 io threads >= 1.9x 1: %.3f %s"
                         % (dict((c[0], c[1]) for c in kCases)[key], grown[key],
                            "met" if grown[key] >= 1.9 else "MISSED"))
    if "onebyone" in grown:
        lines.append("connections opened one by one, Murla at 2 io threads >= 1.6x 1: %.3f %s"
                     % (grown["onebyone"], "met" if grown["onebyone"] >= 1.6 else "MISSED"))
    for row in rows:
        for peer, key in ((row["p99Nginx"], "p99 murla/nginx"), ("h2o", "p99 murla/h2o"),
                          ("lighttpd", "p99 murla/lighttpd")):
            ratio = row[key]
            if ratio is None:
                continue
            lines.append("p99 Murla/%s <= 1.0, %d thread(s), %s: %.3f %s"
                         % (kPeerLabels[peer], row["threads"], row["label"], ratio,
                            "met" if ratio <= 1.0 else "MISSED"))
    for r in idle:
        if r["server"] == "murla":
            ok = r["bytesPerConnection"] <= 256 and r["answered"] == r["held"] == kIdleConnections
            lines.append("idle memory <= 256 B per connection, %d thread(s): %.0f B, %d of %d answered %s"
                         % (r["threads"], r["bytesPerConnection"], r["answered"], r["held"],
                            "met" if ok else "MISSED"))
    threadsSeen = sorted({r["threads"] for r in renewal})
    for threads in threadsSeen:
        ratio = median([r["ratio"] for r in renewal if r["threads"] == threads])
        lines.append("rate during renewal >= 90%% of the rate without, %d thread(s): %.3f %s"
                     % (threads, ratio, "met" if ratio >= 0.9 else "MISSED"))
    for r in storm:
        # The fixed ones: the fetch thread, and room for the recovery's symbolizer.
        ok = r["ok"] == r["requests"] and r["threadsPeak"] <= r["threads"] + 2 and r["alive"]
        lines.append("renewal storm, %d io thread(s): %d of %d answered 200, threads at most %d "
                     "(io threads + 2 = %d), %.0f B per renewal in flight %s"
                     % (r["threads"], r["ok"], r["requests"], r["threadsPeak"], r["threads"] + 2,
                        r["bytesPerRenewal"], "met" if ok else "MISSED"))
    for r in refresh:
        ok = (r["expired"] == 0 and r["failed"] == 0 and r["renewedOnRequest"] == 0
              and r["fakeAnswered"] == r["background"] + 1)
        lines.append("refresh before expiry over %d s: %d expired answers, %d renewals on request, "
                     "fake answered %s = start + %d background %s"
                     % (r["seconds"], r["expired"], r["renewedOnRequest"], r["fakeAnswered"],
                        r["background"], "met" if ok else "MISSED"))
    return lines


def plot(rows, directory):
    data = os.path.join(directory, "rps.dat")
    shortNames = {"ka64": "ka 64", "ka1000": "ka 1000", "close": "new conn", "onebyone": "1 by 1"}
    with open(data, "w") as f:
        f.write('case Murla "Murla buffered" "nginx return 200" "nginx static file" h2o lighttpd\n')
        for row in rows:
            label = "%d thr, %s" % (row["threads"], shortNames[row["case"]])
            f.write('"%s" %s\n' % (label, " ".join(
                "%.0f" % row[p]["rps"] if row[p] else "0"
                for p in ("murla", "murla-buffered", "nginx", "nginx-static", "h2o",
                          "lighttpd"))))
    png = os.path.join(directory, "rps.png")
    subprocess.run(["gnuplot", "-e", "datafile='%s'; outfile='%s'" % (data, png),
                    os.path.join(kBenchDir, "plot.gp")], check=True, timeout=60)
    return png


def runStamp():
    return datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")


def machineFacts(serverCpus, wrkCpus, wrkThreads):
    model = "unknown model"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"date": runStamp(),
            "host": platform.node() or "this machine", "cores": len(allowedCpus()),
            "nproc": os.cpu_count(), "model": model, "serverCpus": cpuList(serverCpus),
            "wrkCpus": cpuList(wrkCpus), "wrkThreads": wrkThreads,
            "kernel": platform.release()}


def commandOptions(args):
    """The options of this run as bench/run takes them, for the table's heading."""
    options = ["--quick"] if args.quick else []
    if args.rounds != (1 if args.quick else 5):
        options.append("--rounds %d" % args.rounds)
    if args.duration != (2 if args.quick else 4):
        options.append("--duration %d" % args.duration)
    if args.threads != [1, 2]:
        options.append("--threads " + ",".join(str(t) for t in args.threads))
    if len(args.cases) != len(kCases):
        options.append("--cases " + ",".join(c[0] for c in args.cases))
    if args.peers != [p for p in kPeers if (p != "murla-baseline" or args.baseline)
                      and (p != "ceiling" or args.ceiling)]:
        options.append("--peers " + ",".join(args.peers))
    if args.baseline:
        options.append("--baseline " + args.baseline)
    if args.throughput_only:
        options.append("--throughput-only")
    return " ".join(options)


def updateReadmeSection(beginMarker, endMarker, text):
    """Puts `text` between the two markers of bench/README.md, in place of what was there."""
    readme = os.path.join(kBenchDir, "README.md")
    with open(readme) as f:
        content = f.read()
    begin = content.index(beginMarker) + len(beginMarker)
    end = content.index(endMarker)
    with open(readme, "w") as f:
        f.write(content[:begin] + "\n" + text + "\n" + content[end:])


def report(text, readme, beginMarker, endMarker):
    """Prints an overhead script's tables, and with `readme` puts them in bench/README.md."""
    print(text)
    if readme:
        updateReadmeSection(beginMarker, endMarker, text)
        print("bench/README.md updated")


def updateReadme(text, png):
    updateReadmeSection(kReadmeBegin, kReadmeEnd, text + "\n![requests per second](rps.png)\n")
    subprocess.run(["cp", png, os.path.join(kBenchDir, "rps.png")], check=True)


def main():
    args = parseArgs()
    os.makedirs(args.out, exist_ok=True)
    cpus = allowedCpus()
    most = max(args.threads)
    wrkCpus = cpus[most:most + args.wrk_threads]
    if not wrkCpus:
        wrkCpus = cpus
        log("warning: only %d cores: wrk shares the servers' cores" % len(cpus))
    machine = machineFacts(cpus[:most], wrkCpus, min(args.wrk_threads, len(wrkCpus)))
    machine["options"] = commandOptions(args)
    log("murla %s against %s, %s" % (args.murla, ", ".join(p for p in args.peers if p != "murla"),
                                     machine["model"]))
    throughput, idle, renewal = [], [], []
    started = time.monotonic()
    for threads in args.threads:
        serverCpus = cpus[:threads]
        log("throughput, %d io thread(s) / nginx worker(s) on cores %s" % (threads, cpuList(serverCpus)))
        measureThroughput(args, serverCpus, wrkCpus, os.path.join(args.out, "t%d" % threads), throughput)
    for threads in [] if args.throughput_only else args.threads:
        log("idle connections, %d io thread(s) / worker(s)" % threads)
        measureIdle(args, cpus[:threads], os.path.join(args.out, "idle%d" % threads), idle)
    storm, refresh = [], []
    if args.fake_oauth and not args.throughput_only:
        for threads in args.threads:
            log("renewal under load, %d io thread(s)" % threads)
            measureRenewal(args, cpus[:threads], wrkCpus,
                           os.path.join(args.out, "renewal%d" % threads), renewal)
        for threads in args.threads:
            log("renewal storm, %d io thread(s)" % threads)
            measureStorm(args, cpus[:threads], os.path.join(args.out, "storm%d" % threads), storm)
        log("refresh before expiry, %d io thread(s)" % args.threads[0])
        measureRefresh(args, cpus[:args.threads[0]], os.path.join(args.out, "refresh"), refresh)
    else:
        log("no fake OAuth launcher: renewal cases skipped")
    rows = summarise(args, throughput, idle, renewal)
    text = markdown(args, rows, idle, renewal, machine, storm, refresh)
    verdicts = figures(rows, idle, renewal, storm, refresh)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"machine": machine, "throughput": throughput, "idle": idle,
                   "renewal": renewal, "storm": storm, "refresh": refresh, "rows": rows,
                   "figures": verdicts}, f, indent=1)
    png = plot(rows, args.out)
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(text)
    print(text)
    print("\n".join(verdicts))
    print("\n%.0f s; files in %s" % (time.monotonic() - started, args.out))
    if args.readme:
        updateReadme(text + "\nTargets:\n\n" + "\n".join("- " + v for v in verdicts) + "\n", png)
        print("bench/README.md and bench/rps.png updated")
    return 0


if __name__ == "__main__":
    sys.exit(main())
