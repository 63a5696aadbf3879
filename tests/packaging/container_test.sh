#!/bin/bash
# The container image of packaging/Dockerfile under podman: both stages are
# built from this source tree on a base imported from the cached Debian 12
# root of the systemd test (the build stage installs its tools from the
# archive that root was made from), and the image is run against the fake token service on loopback
# (host network). The image is cached under a tag that is the hash of what
# goes into it, so a warm run only runs it. Exits 77 (skipped) with the
# reason when this machine cannot run a container, tried with a small one
# first; every other failure, of the set-up too, fails it.
#   container_test.sh DEB_DIR FAKE_OAUTH SOURCE_DIR
set -euo pipefail
deb_dir=$1
fake_oauth=$2
source_dir=$3
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/debian_root.sh"

# runc: crun fails on some cgroup layouts where runc works.
podman=(podman --runtime runc)
# Explicit limits: without CAP_SYS_RESOURCE podman's defaults cannot be set.
run_options=(--network=host --ulimit nofile=4096:4096 --ulimit nproc=4096:4096)
image_repo=localhost/murla-test
uid=10001
state_dir=/var/lib/murla

[[ $(id -u) == 0 ]] || skip "needs root (podman with the host's network)"
for tool in podman runc debootstrap; do
    command -v "$tool" >/dev/null || fail "$tool is missing: scripts/install-deps.sh test installs it"
done

# Whether this machine can store an image and run a container at all, tried
# with the smallest one: /bin/true and the libraries it loads. (In a plain
# chroot, podman cannot even unpack a layer: it cannot remount /.)
probe_container() {
    local probe_root=$scratch/probe-root file probe_image=localhost/murla-test-probe:$$
    for file in /bin/true $(ldd /bin/true | grep -o '/[^ ]*'); do
        install -D "$(readlink -f "$file")" "$probe_root$file"
    done
    tar -C "$probe_root" -c . | "${podman[@]}" import - "$probe_image" >"$scratch/probe.log" 2>&1 &&
        "${podman[@]}" run --rm "${run_options[@]}" "$probe_image" /bin/true >>"$scratch/probe.log" 2>&1
    local status=$?
    "${podman[@]}" rmi -f "$probe_image" >/dev/null 2>&1 || true
    return $status
}
probe_container || skip "podman cannot run a container here: $(tail -n 3 "$scratch/probe.log")"

deb=$(ls "$deb_dir"/murla_*.deb)
debian_root "$deb"

# One run at a time: runs of other build trees share the base and the cache.
exec 8>/var/cache/murla-test-root/.container-lock
flock -w 900 8 || fail "the lock /var/cache/murla-test-root/.container-lock stays taken"

# Whatever this run creates is named here and removed by that name at the end
# (a container with the anonymous volume the image's VOLUME gave it).
run_id=$$-$RANDOM
name_of() { echo "murla-test-$run_id-$1"; }
containers=()
for name in first second no-secret root-secret stop unix; do containers+=("$(name_of "$name")"); done
volumes=("$(name_of state)")
secrets=("$(name_of secret)")
remove_podman_objects() {
    local name
    for name in "${containers[@]}"; do "${podman[@]}" rm -f -v -t 0 "$name" >/dev/null 2>&1 || true; done
    for name in "${volumes[@]}"; do "${podman[@]}" volume rm -f "$name" >/dev/null 2>&1 || true; done
    for name in "${secrets[@]}"; do "${podman[@]}" secret rm "$name" >/dev/null 2>&1 || true; done
}
trap 'remove_podman_objects; cleanup' EXIT

base=localhost/murla-test-base:$(basename "$root")
if ! "${podman[@]}" image exists "$base"; then
    tar -C "$root" --exclude=./.complete -c . | "${podman[@]}" import - "$base" >"$scratch/import.log" 2>&1 ||
        fail "importing $root as $base: $(tail -n 3 "$scratch/import.log")"
fi

version=$(dpkg-deb -f "$deb" Version)
revision=$(git -C "$source_dir" rev-parse HEAD 2>/dev/null || echo unknown)
# What goes into the image: the base, and the files of the source tree that
# the build context sends (a checkout's own, not its build trees).
source_files() {
    if git -C "$source_dir" rev-parse 2>/dev/null; then
        git -C "$source_dir" ls-files -z --cached --others --exclude-standard
    else
        (cd "$source_dir" && find . -path ./.git -prune -o -path './build*' -prune -o -type f -print0)
    fi
}
input_hash=$({
    "${podman[@]}" image inspect -f '{{.Id}}' "$base"
    echo "$revision"
    source_files | sort -zu | (cd "$source_dir" && xargs -0 -r sha256sum 2>/dev/null || true)
} | sha256sum | cut -c1-16)
image=$image_repo:$input_hash

if ! "${podman[@]}" image exists "$image"; then
    echo "building $image"
    # Older cached images of this test go first: one is kept at a time.
    "${podman[@]}" images --format '{{.Repository}}:{{.Tag}}' | grep -x "$image_repo:[0-9a-f]*" |
        xargs -r "${podman[@]}" rmi >/dev/null 2>&1 || true
    "${podman[@]}" build --format docker --layers=false --network=host -f "$source_dir/packaging/Dockerfile" \
        --build-arg BASE="$base" --build-arg JOBS=8 \
        --build-arg VERSION="$version" --build-arg REVISION="$revision" \
        -t "$image" "$source_dir" >"$scratch/build.log" 2>&1 ||
        fail "podman build: $(tail -n 20 "$scratch/build.log")"
fi

# The fake token service, reached through HTTPS_PROXY on the host's loopback.
# start_fake NAME FAKE_ARGS...: sets NAME_port and NAME_ca.
start_fake() {
    local name=$1
    shift
    "$fake_oauth" "$@" --lifetime-s 900 --watch-stdin 0 >"$scratch/$name.out" 2>"$scratch/$name.err" &
    track $!
    wait_until 30 file_has "$scratch/$name.out" listening || fail "the fake token service did not start"
    read -r _ "${name}_port" "${name}_ca" <"$scratch/$name.out"
}
start_fake fake --delay-ms 0 --expires-in 2592000

secret=$(name_of secret)
printf 'test-secret\n' | "${podman[@]}" secret create "$secret" - >/dev/null

# run_murla NAME [PODMAN RUN OPTIONS...]: starts the image detached and prints
# the container's id; the fake's CA (or $ca) is mounted and trusted, the
# proxy is the fake unless overridden.
run_murla() {
    local name
    name=$(name_of "$1")
    shift
    "${podman[@]}" run -d --name "$name" "${run_options[@]}" \
        -v "${ca:-$fake_ca}:/run/murla-test/ca.pem:ro" -e SSL_CERT_FILE=/run/murla-test/ca.pem \
        -e HTTPS_PROXY="http://127.0.0.1:$fake_port" -e CLIENT_ID=test-id "$@" "$image"
}

new_volume() {
    "${podman[@]}" volume create "$(name_of "$1")"
}

# answers PORT PATH: the body of a 2xx answer, or fails.
answers() { curl -fsS --max-time 10 --noproxy '*' "http://127.0.0.1:$1$2"; }
serving() { answers "$1" / >/dev/null 2>&1; }

# wait_serving CONTAINER PORT: until it answers, or fail with its log.
wait_serving() {
    wait_until 60 serving "$2" ||
        fail "$1 does not serve on port $2: $("${podman[@]}" logs "$1" 2>&1 | tail -n 20)"
}

json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

check_image_config() {
    local field expected actual
    while IFS='|' read -r field expected; do
        actual=$("${podman[@]}" image inspect -f "$field" "$image")
        [[ $actual == "$expected" ]] || fail "image $field is '$actual', expected '$expected'"
    done <<EOF
{{.Config.User}}|$uid:$uid
{{.Config.WorkingDir}}|$state_dir
{{index .Labels "org.opencontainers.image.version"}}|$version
{{index .Labels "org.opencontainers.image.revision"}}|$revision
EOF
    local installed
    installed=$("${podman[@]}" run --rm "${run_options[@]}" --entrypoint dpkg-query "$image" \
        -W -f '${Version}' murla)
    [[ $installed == "$version" ]] || fail "the image holds murla $installed, this tree builds $version"
}

# A --read-only run with the secret from a mounted file of the image's user,
# mode 0400 (as a Kubernetes Secret volume with that owner gives it), fetches
# a token, serves it, runs as that user and keeps the token in its volume.
# (podman 4.3 cannot mount a --secret into a read-only root.)
check_first_run() {
    install -m 0400 -o "$uid" -g "$uid" /dev/null "$scratch/client_secret"
    printf 'test-secret\n' >"$scratch/client_secret"
    port=$(free_port)
    state=$(new_volume state)
    first=$(run_murla first --read-only -v "$scratch/client_secret:/run/secrets/client_secret:ro" \
        -v "$state:$state_dir" -e PORT="$port")
    wait_serving "$first" "$port"

    local token
    token=$(answers "$port" /api/token) || fail "GET /api/token of the first run"
    [[ $(json_field Token <<<"$token") == renewed-token ]] || fail "first run served $token"
    first_expiry=$(json_field ExpiresTime <<<"$token")

    local pid
    pid=$("${podman[@]}" inspect -f '{{.State.Pid}}' "$first")
    [[ $(cat "/proc/$pid/comm") == murla ]] || fail "the container's process is $(cat "/proc/$pid/comm")"
    awk -v uid="$uid" '/^(Uid|Gid):/ { if ($2 != uid || $3 != uid) bad = 1 } END { exit bad }' \
        "/proc/$pid/status" || fail "murla runs as $(grep -E '^(Uid|Gid):' "/proc/$pid/status")"

    local file
    file=$("${podman[@]}" volume inspect -f '{{.Mountpoint}}' "$state")/token.json
    [[ $(stat -c '%a %u %g' "$file") == "600 $uid $uid" ]] ||
        fail "token.json in the volume is $(stat -c '%a %u %g' "$file")"
    [[ $(json_field access_token <"$file") == renewed-token ]] || fail "token.json holds $(cat "$file")"
}

# healthy CONTAINER: runs the image's health check now; podman records its verdict.
healthy() {
    "${podman[@]}" healthcheck run "$1" >"$scratch/health.out" 2>&1 &&
        [[ $("${podman[@]}" inspect -f '{{.State.Health.Status}}' "$1") == healthy ]]
}

# The health check follows the admin listener when it is on: healthy on both
# listeners, unhealthy when the one it should ask does not answer.
check_health() {
    healthy "$first" || fail "health check of the first run: $(cat "$scratch/health.out")"

    local nothing
    nothing=$(free_port)
    ! "${podman[@]}" exec -e MURLA_ADMIN_ADDRESS="127.0.0.1:$nothing" "$first" murla-healthcheck \
        >/dev/null 2>&1 || fail "the health check passed with an admin address where nothing listens"
    ! "${podman[@]}" exec -e PORT="$nothing" "$first" murla-healthcheck >/dev/null 2>&1 ||
        fail "the health check passed with a service port where nothing listens"
}

# A new container on the same volume serves the stored token without a fetch:
# its proxy refuses, so a fetch could not have given it a token. Its secret is
# a podman secret (root's, mode 0444).
check_second_run() {
    "${podman[@]}" stop -t 20 "$first" >/dev/null
    local port admin
    port=$(free_port)
    admin=$(free_port)
    second=$(run_murla second --secret "$secret,target=client_secret" -v "$state:$state_dir" \
        -e PORT="$port" -e HTTPS_PROXY=http://127.0.0.1:9 -e MURLA_ADMIN_ADDRESS="127.0.0.1:$admin")
    wait_serving "$second" "$port"

    local token
    token=$(answers "$port" /api/token) || fail "GET /api/token of the second run"
    [[ $(json_field Token <<<"$token") == renewed-token &&
        $(json_field ExpiresTime <<<"$token") == "$first_expiry" ]] ||
        fail "the second run served $token, not the stored token"
    answers "$admin" /healthz >/dev/null || fail "the second run's admin listener does not answer"
    healthy "$second" || fail "health check of the second run (admin listener on): $(cat "$scratch/health.out")"
}

# On a Unix socket of its own and without an admin listener (the sidecar's
# form), the container serves there and its health check asks there: healthy,
# and unhealthy once the socket is gone. The socket's directory is the host's,
# so the test asks as a client beside it would.
check_unix_socket() {
    local run_dir=$scratch/run-murla name
    install -d -m 0750 -o "$uid" -g "$uid" "$run_dir"
    name=$(run_murla unix --read-only -v "$scratch/client_secret:/run/secrets/client_secret:ro" \
        -v "$run_dir:/run/murla" -e MURLA_LISTEN_ADDRESS=unix:/run/murla/murla.sock)
    socket_serves() {
        curl -fsS --max-time 10 --unix-socket "$run_dir/murla.sock" http://murla/api/token >"$scratch/unix.out" 2>&1
    }
    wait_until 60 socket_serves ||
        fail "no token over the socket: $(cat "$scratch/unix.out"; "${podman[@]}" logs "$name" 2>&1 | tail -n 5)"
    [[ $(json_field Token <"$scratch/unix.out") == renewed-token ]] || fail "the socket served $(cat "$scratch/unix.out")"
    [[ $(stat -c '%a %u %g' "$run_dir/murla.sock") == "660 $uid $uid" ]] ||
        fail "the socket is $(stat -c '%a %u %g' "$run_dir/murla.sock")"
    healthy "$name" || fail "health check on the Unix socket: $(cat "$scratch/health.out")"
    mv "$run_dir/murla.sock" "$run_dir/moved.sock"
    ! "${podman[@]}" healthcheck run "$name" >/dev/null 2>&1 ||
        fail "the health check passed with no socket at the path"
}

# A secret file that the image's user cannot read stops the start with the
# image's MURLA_CONFIG_EXIT_STATUS (78), naming the file and why: none
# mounted, or one of root's with mode 0400.
check_unusable_secret() {
    install -m 0400 -o 0 -g 0 /dev/null "$scratch/root_secret"
    printf 'test-secret\n' >"$scratch/root_secret"
    local case mount reason name status
    while IFS='|' read -r case mount reason; do
        # shellcheck disable=SC2086 # mount is empty or one option
        name=$(run_murla "$case" -e PORT="$(free_port)" $mount)
        status=$("${podman[@]}" wait "$name")
        [[ $status == 78 ]] || fail "$case: the container ended with $status"
        "${podman[@]}" logs "$name" 2>&1 | grep -qF "CLIENT_SECRET_FILE /run/secrets/client_secret: $reason" ||
            fail "$case: the log says $("${podman[@]}" logs "$name" 2>&1 | tail -n 3)"
    done <<EOF
no-secret||no such file or directory
root-secret|-v=$scratch/root_secret:/run/secrets/client_secret:ro|permission denied
EOF
}

# `podman stop` while a request waits on a renewal: the request is answered
# with the renewed token, and murla ends by itself with status 0, within its
# stop timeout, not by podman's kill after the longer grace period.
check_orderly_stop() {
    start_fake slow --delay-ms 3000 --expires-in 1
    local port name ca=$slow_ca
    port=$(free_port)
    name=$(run_murla stop --secret "$secret,target=client_secret" -e PORT="$port" \
        -e HTTPS_PROXY="http://127.0.0.1:$slow_port" -e MURLA_REFRESH_BEFORE=0)
    wait_serving "$name" "$port"
    # Tokens of the slow fake live 1 s: wait until the held one has expired.
    local expiry
    expiry=$(answers "$port" /api/token | json_field ExpiresTime)
    past() { (($(date +%s) > $1)); }
    wait_until 30 past "$expiry" || fail "the token did not expire"

    answers "$port" /api/token >"$scratch/waiting.out" 2>&1 &
    local waiting=$!
    track $waiting
    wait_until 30 eval "${podman[*]} logs $name 2>&1 | grep -qF 'Token expires, try to refresh one.'" ||
        fail "no renewal began: $("${podman[@]}" logs "$name" 2>&1 | tail -n 5)"

    local started=$SECONDS
    "${podman[@]}" stop -t 30 "$name" >/dev/null
    local took=$((SECONDS - started)) status
    status=$("${podman[@]}" inspect -f '{{.State.ExitCode}}' "$name")
    wait "$waiting" || fail "the waiting request was not answered: $(cat "$scratch/waiting.out")"
    [[ $(json_field Token <"$scratch/waiting.out") == renewed-token ]] ||
        fail "the waiting request got $(cat "$scratch/waiting.out")"
    [[ $status == 0 ]] || fail "murla ended with $status on podman stop"
    ((took <= 10)) || fail "podman stop took ${took} s, past the stop timeout of 10 s"
}

check_image_config
check_first_run
check_health
check_second_run
check_unix_socket
check_unusable_secret
check_orderly_stop
echo "container checks passed on $image"
