#!/usr/bin/python3
"""packaging/monitoring/ against the real tools: every rule file passes
`promtool check rules` (and every promtool test file `promtool test rules`),
and every expression of the Grafana dashboard, evaluated by a real Prometheus
that scrapes a running Murla with two credentials, returns a series.

    monitoring_test.py SOURCE_DIR MURLA FAKE_OAUTH_SERVICE

Everything it starts listens on 127.0.0.1 and is stopped by its pid."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import yaml

# Guards against a hang only: nothing here waits for a fixed time.
LIMIT = 120
# Short enough that a few scrapes fill it, with a scrape every second.
RATE_WINDOW = "10s"
# The dashboard's rows, one per concern.
ROWS = ["Token expiry", "Renewals", "Requests", "Refusals", "Reports of refused tokens",
        "Audit trail", "Process"]
HEADER = ("X-Murla-Client", "dashboard-test")

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)
    return condition


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, probe):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        found = probe()
        if found:
            return found
        time.sleep(0.1)
    raise SystemExit(f"FAIL: timed out waiting for {what}")


def check_rule_files(folder):
    """Rule files have groups, promtool's test files have tests; each passes its check."""
    checked = 0
    for path in sorted(folder.glob("*.y*ml")):
        document = yaml.safe_load(path.read_text()) or {}
        if "groups" in document:
            command = ["promtool", "check", "rules", path.name]
        elif "tests" in document:
            command = ["promtool", "test", "rules", path.name]
        else:
            expect(False, f"{path.name} is neither a rule file nor a promtool test file")
            continue
        run = subprocess.run(command, cwd=folder, capture_output=True, text=True)
        expect(run.returncode == 0,
               f"{' '.join(command)} failed:\n{run.stdout}{run.stderr}")
        checked += 1
    return checked


def dashboard_expressions(dashboard):
    """(panel title, expression) for every target, after the structure checks."""
    panels = dashboard.get("panels", [])
    ids = [p.get("id") for p in panels]
    expect(len(ids) == len(set(ids)), "two panels share an id")
    rows = [p["title"] for p in panels if p.get("type") == "row"]
    expect(rows == ROWS, f"the rows are {rows}, not {ROWS}")
    expect(panels and panels[0].get("type") == "row", "the first panel is no row")
    names = {v["name"] for v in dashboard["templating"]["list"]}
    expect("datasource" in names, "no data source variable")
    expressions = []
    for panel in panels:
        if panel.get("type") == "row":
            expect(not panel.get("panels"), f"row {panel['title']} hides panels")
            continue
        title = panel.get("title", "?")
        expect(panel.get("datasource", {}).get("uid") == "${datasource}",
               f"{title}: not on the data source variable")
        expect({"h", "w", "x", "y"} <= panel.get("gridPos", {}).keys(), f"{title}: no gridPos")
        expect(panel.get("targets"), f"{title}: no expression")
        for target in panel.get("targets", []):
            expressions.append((title, target["expr"]))
    return expressions


def substituted(expression, dashboard):
    """The expression as Grafana sends it with every variable at "All"."""
    for variable in dashboard["templating"]["list"]:
        if "allValue" in variable:
            expression = expression.replace("$" + variable["name"], variable["allValue"])
    expression = expression.replace("$__rate_interval", RATE_WINDOW)
    expect("$" not in expression, f"a variable the test does not know: {expression}")
    return expression


def start_fake(fake, work):
    process = subprocess.Popen(
        [fake, "--delay-ms", "20", "--expires-in", "60", "--lifetime-s", str(LIMIT * 3)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(work / "fake.err", "w"),
        text=True)
    line = process.stdout.readline().split()
    if len(line) != 3 or line[0] != "listening":
        raise SystemExit(f"FAIL: the fake token service said {line}")
    return process, int(line[1]), line[2]


def start_murla(murla, work, fake_port, ca_file):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "TZ": "UTC0",
        "MURLA_MODE": "release",
        "CLIENT_ID": "default-id",
        "CLIENT_SECRET": "default-secret",
        "MURLA_CREDENTIALS": "ocr",
        "MURLA_CREDENTIAL_OCR_CLIENT_ID": "ocr-id",
        "MURLA_CREDENTIAL_OCR_CLIENT_SECRET": "ocr-secret",
        "MURLA_LISTEN_ADDRESS": "127.0.0.1",
        "PORT": "0",
        "MURLA_ADMIN_ADDRESS": "127.0.0.1:0",
        "HTTPS_PROXY": f"http://127.0.0.1:{fake_port}",
        "NO_PROXY": "",
        "SSL_CERT_FILE": ca_file,
        # Tokens of 60 s renewed with 55 s left: a renewal every few seconds.
        "MURLA_REFRESH_BEFORE": "55",
        "MURLA_RENEW_ENDPOINT": "1",
        "MURLA_REQUIRE_HEADER": f"{HEADER[0]}: {HEADER[1]}",
        "MURLA_AUDIT_LOG": str(work / "audit.log"),
    }
    err = work / "murla.err"
    process = subprocess.Popen([murla], cwd=work, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=open(err, "w"))

    def ports():
        text = err.read_text()
        if process.poll() is not None:
            raise SystemExit(f"FAIL: murla ended with {process.returncode}:\n{text}")
        service = re.search(r"Listening on port (\d+)", text)
        admin = re.search(r"Admin endpoints on http://127\.0\.0\.1:(\d+)", text)
        return service and admin and (int(service.group(1)), int(admin.group(1)))

    service_port, admin_port = wait_for("murla's ports", ports)
    return process, service_port, admin_port


def start_prometheus(work, admin_port):
    port = free_port()
    config = work / "prometheus.yml"
    config.write_text(yaml.safe_dump({
        "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
        "scrape_configs": [{"job_name": "murla",
                            "static_configs": [{"targets": [f"127.0.0.1:{admin_port}"]}]}],
    }))
    process = subprocess.Popen(
        ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={work / 'tsdb'}",
         f"--web.listen-address=127.0.0.1:{port}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=open(work / "prometheus.err", "w"))

    def ready():
        if process.poll() is not None:
            raise SystemExit("FAIL: prometheus ended:\n" + (work / "prometheus.err").read_text())
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=5) as answer:
                return answer.status == 200
        except (urllib.error.URLError, ConnectionError):
            return False

    wait_for("prometheus to be ready", ready)
    return process, port


def ask(port, path, body=None, headers=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body,
                                     headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def drive_traffic(port, stop):
    """Every series a panel shows: tokens served, refused for the header, paths that
    no route takes, and reports that are no report (400, bad_request)."""
    guard = {HEADER[0]: HEADER[1]}
    while not stop.is_set():
        ask(port, "/api/token", headers=guard)
        ask(port, "/api/token/ocr", headers=guard)
        ask(port, "/api/token")
        ask(port, "/nowhere")
        ask(port, "/api/token/ocr/renew", body=b"no report", headers=guard)
        stop.wait(0.2)


def query(port, expression):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return json.load(answer)
    except urllib.error.HTTPError as error:
        return json.load(error)


def evaluate_panels(port, expressions):
    """Waits until each expression returns a series; an expression Prometheus cannot
    read fails at once."""
    pending = dict(expressions)
    answers = {}
    deadline = time.monotonic() + LIMIT
    while pending and time.monotonic() < deadline:
        for expression in list(pending):
            answer = query(port, expression)
            if answer.get("status") != "success":
                expect(False, f"{pending.pop(expression)}: {expression}: {answer.get('error')}")
            elif answer["data"]["result"]:
                answers[expression] = answer["data"]["result"]
                pending.pop(expression)
        time.sleep(0.5)
    for expression, title in pending.items():
        expect(False, f"{title}: no series from {expression}")
    return answers


def main():
    source = Path(sys.argv[1])
    murla, fake = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    for tool in ("prometheus", "promtool"):
        if not shutil.which(tool):
            print(f"FAIL: {tool} is missing: scripts/install-deps.sh test installs prometheus")
            return 1
    folder = source / "packaging/monitoring"
    rule_files = check_rule_files(folder)
    dashboard = json.loads((folder / "murla-dashboard.json").read_text())
    targets = [(title, substituted(e, dashboard)) for title, e in dashboard_expressions(dashboard)]
    expressions = {e: title for title, e in reversed(targets)}  # each asked once

    work = Path(tempfile.mkdtemp(prefix="murla-monitoring."))
    started = []
    stopping = threading.Event()
    try:
        fake_process, fake_port, ca_file = start_fake(fake, work)
        started.append(fake_process)
        murla_process, service_port, admin_port = start_murla(murla, work, fake_port, ca_file)
        started.append(murla_process)
        prometheus, prometheus_port = start_prometheus(work, admin_port)
        started.append(prometheus)
        traffic = threading.Thread(target=drive_traffic, args=(service_port, stopping), daemon=True)
        traffic.start()
        answers = evaluate_panels(prometheus_port, expressions.items())
        stopping.set()
        traffic.join()

        # The countdown is per credential: one series for each of the two.
        countdown = next(e for t, e in targets if t == "Token expires in")
        labels = sorted(s["metric"].get("credential", "") for s in answers.get(countdown, []))
        expect(labels == ["default", "ocr"], f"the countdown's credentials are {labels}")
        for series in answers.get(countdown, []):
            left = float(series["value"][1])
            expect(0 < left <= 60, f"the countdown reads {left} s of a 60 s token")
        expect(murla_process.poll() is None, "murla ended while scraped")
    finally:
        stopping.set()
        for process in reversed(started):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if failures:
            for name in ("murla.err", "prometheus.err", "fake.err"):
                if (work / name).exists():
                    print(f"== {name}\n" + (work / name).read_text()[-4000:])
        shutil.rmtree(work, ignore_errors=True)

    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"{rule_files} rule files, {len(targets)} dashboard expressions checked: "
          f"{'ok' if not failures else f'{len(failures)} failures'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
