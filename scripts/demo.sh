#!/bin/bash
# Murla without real credentials: the fake token service from the tests stands in
# for the provider (reached through HTTPS_PROXY, trusted through SSL_CERT_FILE),
# Murla fetches a token from it at start, stores it and serves it. Runs in a
# scratch directory, prints what happened and stops both.
#   scripts/demo.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
murla=$(realpath "$build/murla")
fake=$build/tests/support/murla_fake_oauth_service
[[ -x $murla && -x $fake ]] || { echo "build first: make demo" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/murla-demo.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# wait_for FILE TEXT: up to 30 s for TEXT to appear in FILE.
wait_for() {
    for _ in $(seq 300); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "timed out waiting for \"$2\" in $1:" >&2
    cat "$1" >&2
    return 1
}

"$fake" --delay-ms 500 --expires-in 2592000 --lifetime-s 300 --watch-stdin 0 \
    >"$work/fake.out" 2>"$work/fake.err" &
pids+=($!)
wait_for "$work/fake.out" '^listening '
read -r _ fake_port fake_ca <"$work/fake.out"

# PORT=0: the system picks a free port, and Murla logs which.
(cd "$work" && exec env -i PATH="$PATH" MURLA_MODE=release CLIENT_ID=demo-id \
    CLIENT_SECRET=demo-secret PORT="${PORT:-0}" HTTPS_PROXY="http://127.0.0.1:$fake_port" \
    SSL_CERT_FILE="$fake_ca" "$murla" >"$work/access.log" 2>"$work/murla.log") &
pids+=($!)
wait_for "$work/murla.log" 'Listening on port '
port=$(sed -n 's/.*msg="Listening on port \([0-9]*\)".*/\1/p' "$work/murla.log")

echo "== Murla's log (standard error)"
cat "$work/murla.log"
echo "== GET http://127.0.0.1:$port/api/token"
curl -fsS "http://127.0.0.1:$port/api/token"
echo "== ./token.json, as stored (mode $(stat -c %a "$work/token.json"))"
cat "$work/token.json"
echo
echo "== the access log (standard output)"
wait_for "$work/access.log" '/api/token'
cat "$work/access.log"
