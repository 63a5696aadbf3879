# Helpers shared by the packaging tests (sourced, bash).
#
# Every test runs in a scratch directory of its own; whatever it starts is
# recorded with `track` and killed by its pid when the test ends, whichever
# way it ends.

scratch=$(mktemp -d "${TMPDIR:-/tmp}/murla-packaging.XXXXXX")
tracked_pids=()

track() { tracked_pids+=("$1"); }

cleanup() {
    local pid
    for pid in "${tracked_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# skip REASON: ends the test as skipped (77), for a machine that cannot run it.
skip() {
    echo "SKIPPED: $*"
    exit 77
}

# A TCP port on 127.0.0.1 that was free a moment ago.
# free_port: a port that nothing listens on, drawn below the kernel's ephemeral
# range so that no bind to port 0 nor outgoing connection of a test running beside
# this one takes it before its user binds it.
free_port() {
    python3 -c 'import random, socket
while True:
    port = random.randint(20000, 32767)
    try:
        for family, host in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
            with socket.socket(family) as s:
                s.bind((host, port))
    except OSError:
        continue
    print(port)
    break'
}

# wait_until LIMIT_SECONDS COMMAND...: polls COMMAND until it succeeds. The
# limit only guards against a hang; it is not a measure of speed.
wait_until() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

file_has() { grep -qF -- "$2" "$1" 2>/dev/null; }

# A token that is valid for centuries, so that no start ever fetches one.
write_valid_token() {
    printf '%s' '{"access_token":"stored-token","expires_in":2592000,"refresh_token":"r","BaseTime":"2026-01-01T00:00:00Z","ExpiresTime":"2999-01-01T00:00:00Z"}' \
        >"$1/token.json"
}

# The environment of a test's murla, used as `env -i "${murla_vars[@]}" ...`:
# dummy credentials and a proxy that refuses at once, should a token request
# ever be attempted; nothing inherited.
# shellcheck disable=SC2034 # used by the scripts that source this file
murla_vars=(PATH=/usr/sbin:/usr/bin:/sbin:/bin CLIENT_ID=test-id CLIENT_SECRET=test-secret
    HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 MURLA_MODE=release)
