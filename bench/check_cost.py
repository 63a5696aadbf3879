#!/usr/bin/env python3
"""What `murlactl check` costs a start, to judge it as a unit's ExecStartPre=.

    bench/check_cost.py [BUILD_DIR] [--runs N]

Runs BUILD_DIR/murlactl check (default build/) N times (default 200) on an
environment file like a shared host's: the packaged murla.env, three credentials
with their secrets in files, rules by user and group, the audit trail and a Unix
socket; and /bin/true as many times, for the cost of starting any process here.
Prints the median, the 95th percentile and the largest time of each, in ms.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def environment_file(folder: pathlib.Path) -> pathlib.Path:
    lines = (ROOT / "packaging" / "murla.env").read_text().splitlines()
    uid = os.getuid()
    for name in ("default", "ocr", "speech"):
        secret = folder / f"secret-{name}"
        secret.write_text("not-a-real-secret\n")
        secret.chmod(0o600)
    lines += [
        "CLIENT_ID=bench-id",
        f"CLIENT_SECRET_FILE={folder}/secret-default",
        "MURLA_CREDENTIALS=ocr,speech",
        "MURLA_CREDENTIAL_OCR_CLIENT_ID=ocr-id",
        f"MURLA_CREDENTIAL_OCR_CLIENT_SECRET_FILE={folder}/secret-ocr",
        f"MURLA_CREDENTIAL_OCR_ALLOWED_USERS={uid}",
        "MURLA_CREDENTIAL_SPEECH_CLIENT_ID=speech-id",
        f"MURLA_CREDENTIAL_SPEECH_CLIENT_SECRET_FILE={folder}/secret-speech",
        f"MURLA_ALLOWED_USERS=root,{uid}",
        "MURLA_ALLOWED_GROUPS=root",
        f"MURLA_AUDIT_LOG={folder}/audit.log",
        f"MURLA_LISTEN_ADDRESS=unix:{folder}/murla.sock",
        "MURLA_ADMIN_ADDRESS=127.0.0.1:8082",
        f"CREDENTIALS_DIRECTORY={folder}",
    ]
    path = folder / "murla.env"
    path.write_text("\n".join(lines) + "\n")
    return path


def timings(command, runs):
    times = []
    for _ in range(runs):
        began = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append((time.perf_counter() - began) * 1000)
        if done.returncode != 0:
            raise SystemExit(f"{command[0]} ended with {done.returncode}: {done.stderr.decode()}")
    times.sort()
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--runs", type=int, default=200)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        env_file = environment_file(pathlib.Path(scratch))
        rows = [
            ("murlactl check", timings([f"{args.build_dir}/murlactl", "check", str(env_file)], args.runs)),
            ("/bin/true", timings(["/bin/true"], args.runs)),
        ]
    print(f"{'command':<16} {'median':>8} {'p95':>8} {'max':>8}  (ms, {args.runs} runs)")
    for name, times in rows:
        p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
        print(f"{name:<16} {statistics.median(times):8.2f} {p95:8.2f} {times[-1]:8.2f}")


if __name__ == "__main__":
    main()
