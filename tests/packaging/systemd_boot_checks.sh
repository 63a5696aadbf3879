#!/bin/bash
# Run by systemd_boot_test.sh in a mount and PID namespace of its own: boots
# the cached root on an overlay with systemd-nspawn, installs the package and
# checks the service as systemd runs it. The container is stopped by killing
# its own PID 1.
set -euo pipefail
root=$1
scratch=$2
artifacts=$3

# Nothing of the package is in the container before it has booted: a boot that
# fails says that this machine cannot boot a container with systemd-nspawn (as
# in a plain chroot, where a container runs but its systemd never comes up).
cannot_boot() {
    echo "SKIPPED: systemd-nspawn cannot boot a container here: $*"
    exit 77
}

fail() {
    echo "FAIL: $*" >&2
    [[ -z ${container:-} ]] || inside journalctl --no-pager -n 60 >&2 || true
    exit 1
}

mkdir -p "$scratch/upper" "$scratch/work" "$scratch/merged"
mount -t overlay overlay \
    -o "lowerdir=$root,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/merged"
merged=$scratch/merged
# nspawn keeps its state under /run/systemd/nspawn; on a host whose /run is no
# tmpfs it must not land on the disk.
mkdir -p /run/systemd/nspawn
if [[ $(findmnt -n -o FSTYPE --target /run) != tmpfs ]]; then
    mount -t tmpfs tmpfs /run/systemd/nspawn
fi

container=""
nspawn=""
stop_container() {
    [[ -z $container ]] || kill -KILL "$container" 2>/dev/null || true
    [[ -z $nspawn ]] || wait "$nspawn" 2>/dev/null || true
}
trap stop_container EXIT

cp "$artifacts/murla.deb" "$artifacts/murla-upgrade.deb" "$merged/root/"
cp -r "$artifacts/shared-host" "$artifacts/logrotate" "$merged/root/"
install -m 0755 "$artifacts/fake-oauth" "$merged/usr/local/bin/fake-oauth"

systemd-nspawn -q -b --private-network --register=no --keep-unit --console=passive \
    -D "$merged" >"$scratch/console.log" 2>&1 &
nspawn=$!
for _ in $(seq 600); do
    container=$(pgrep -P "$nspawn" -x systemd || true)
    [[ -z $container ]] || break
    kill -0 "$nspawn" 2>/dev/null || cannot_boot "$(tail -n 5 "$scratch/console.log")"
    sleep 0.1
done
[[ -n $container ]] || cannot_boot "no systemd after 60 s: $(tail -n 5 "$scratch/console.log")"

inside() { nsenter -t "$container" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# wait_for LIMIT COMMAND...: the limit only guards against a hang.
wait_for() {
    local limit=$1 deadline
    shift
    deadline=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}
prop() { inside systemctl show -P "$2" "$1"; }

# Running, or degraded by a unit that a container cannot run: booted either way.
# Until its bus is up, systemctl cannot even ask.
state=""
for _ in $(seq 600); do
    state=$(timeout 60 nsenter -t "$container" -a systemctl is-system-running --wait 2>/dev/null || true)
    [[ $state != running && $state != degraded ]] || break
    sleep 0.2
done
[[ $state == running || $state == degraded ]] || cannot_boot "the system is \"$state\" after boot"

inside dpkg -i /root/murla.deb >"$scratch/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$scratch/dpkg.log")"

# The fake token service answers each token request after 3 s.
inside systemd-run -q --unit=fake-oauth -p StandardOutput=file:/run/fake-oauth.out \
    /usr/local/bin/fake-oauth --delay-ms 3000 --expires-in 2592000 --lifetime-s 900 \
    --watch-stdin 0
# /run and /tmp are the container's own: read them from inside.
wait_for 60 inside grep -q '^listening ' /run/fake-oauth.out 2>/dev/null ||
    fail "the fake token service does not start"
read -r _ fake_port fake_ca < <(inside cat /run/fake-oauth.out)
inside install -m 0644 "$fake_ca" /etc/murla/test-ca.pem

write_env() {
    {
        printf '%s\n' "$@"
        echo "HTTPS_PROXY=http://127.0.0.1:$fake_port"
        echo "SSL_CERT_FILE=/etc/murla/test-ca.pem"
    } >"$merged/etc/murla/murla.env"
}
journal_of_run() { inside journalctl -q --no-pager -o cat -u murla --since "@$1" "${@:2}"; }

# stays_failed_without_restart WHAT: the start just refused (a setting that cannot
# work, status 78) is not retried: the unit stays failed with no restart.
stays_failed_without_restart() {
    sleep 7  # longer than RestartSec
    [[ $(prop murla ActiveState) == failed && $(prop murla ExecMainStatus) == 78 &&
        $(prop murla NRestarts) == 0 ]] ||
        fail "after a start $1: $(prop murla ActiveState)" \
            "status $(prop murla ExecMainStatus) restarts $(prop murla NRestarts)"
}

echo "check: start returns once the port answers"
write_env CLIENT_ID=id CLIENT_SECRET=secret
inside systemctl start murla || fail "systemctl start murla failed"
answer=$(inside curl -fsS http://127.0.0.1:8080/api/token) ||
    fail "GET /api/token right after start failed"
[[ $answer == '{"Token":"renewed-token",'* ]] || fail "answer: $answer"
[[ $(prop murla StatusText) == "Serving HTTP on [::]:8080; token expires "* ]] ||
    fail "status text: $(prop murla StatusText)"

echo "check: the process_* metrics under the unit's ProcSubset=pid"
inside systemctl stop murla
write_env CLIENT_ID=id CLIENT_SECRET=secret MURLA_ADMIN_ADDRESS=127.0.0.1:8082
inside systemctl start murla || fail "systemctl start murla with the admin listener failed"
scrape=$(inside curl -fsS http://127.0.0.1:8082/metrics) || fail "GET /metrics failed"
for family in process_cpu_seconds_total process_resident_memory_bytes \
    process_virtual_memory_bytes process_start_time_seconds process_open_fds process_max_fds; do
    grep -qE "^$family [0-9]" <<<"$scrape" || fail "no $family in the scrape: $(grep '^process_' <<<"$scrape")"
done
# Started a moment ago, by the container's clock.
started=$(awk '$1 == "process_start_time_seconds" { printf "%d", $2 }' <<<"$scrape")
now=$(inside date +%s)
((started <= now && now - started < 120)) || fail "process_start_time_seconds $started, now $now"

echo "check: token.json is 0600 in a 0700 state directory"
[[ $(stat -c %a "$merged/var/lib/private/murla") == 700 ]] || fail "state directory mode"
[[ $(stat -c %a "$merged/var/lib/private/murla/token.json") == 600 ]] || fail "token.json mode"

echo "check: stop is clean"
inside systemctl stop murla
[[ $(prop murla ActiveState) == inactive && $(prop murla Result) == success ]] ||
    fail "after stop: $(prop murla ActiveState) $(prop murla Result)"

echo "check: a failed fetch is in journalctl -p err, progress lines are not"
inside systemctl stop fake-oauth
rm -f "$merged/var/lib/private/murla/token.json"
since=$(inside date +%s)
inside systemctl start murla || fail "start without the token service failed"
journal_of_run "$since" -p err | grep -q 'level=error msg="Fetch Baidu access token failed' ||
    fail "no fetch error at priority err: $(journal_of_run "$since")"
if journal_of_run "$since" -p err | grep -q 'Murla is ready to go!'; then
    fail "info lines reach priority err"
fi
# The journal takes the priority off (and, itself, the line's trailing blank).
journal_of_run "$since" -p info | grep -qxE 'time="[^"]*" level=info msg="Murla is ready to go!" ?' ||
    fail "the stored ready line is not the plain line: $(journal_of_run "$since")"
inside systemctl stop murla

echo "check: a taken port is retried"
inside systemd-run -q --unit=port-holder --socket-property=ListenStream=8080 /bin/true
inside systemctl start --no-block murla
wait_for 60 eval '(($(prop murla NRestarts) >= 1))' || fail "no restart while the port is taken"
inside systemctl stop port-holder.socket
wait_for 60 inside curl -fsS -o /dev/null http://127.0.0.1:8080/ ||
    fail "not serving once the port is free: $(prop murla ActiveState)"
inside systemctl stop murla

echo "check: missing credentials stop retrying"
inside systemctl reset-failed murla || true
write_env CLIENT_ID=id
inside systemctl start murla && fail "start without CLIENT_SECRET succeeded"
stays_failed_without_restart "without CLIENT_SECRET"
inside journalctl -q --no-pager -o cat -u murla -p crit | grep -q 'level=fatal msg="Please set' ||
    fail "the fatal line is not at priority crit"

echo "check: a setting that cannot be read stops retrying, its line at priority err"
inside systemctl reset-failed murla
write_env CLIENT_ID=id CLIENT_SECRET=secret MURLA_MODE=bogus
since=$(inside date +%s)
inside systemctl start murla && fail "start with MURLA_MODE=bogus succeeded"
stays_failed_without_restart "with MURLA_MODE=bogus"
journal_of_run "$since" -p err | grep -qx 'murla mode unknown: bogus' ||
    fail "the run mode's line is not at priority err: $(journal_of_run "$since")"

echo "check: murlactl check finds what stopped the start, in the service's words"
# The file alone, without the unit's MURLA_CONFIG_EXIT_STATUS=78: the binary's own status.
status=0
inside murlactl check >"$scratch/check.out" 2>"$scratch/check.err" || status=$?
((status == 2)) || fail "murlactl check on MURLA_MODE=bogus: status $status: $(cat "$scratch/check.err")"
[[ $(cat "$scratch/check.err") == 'murla mode unknown: bogus' ]] ||
    fail "murlactl check's line: $(cat "$scratch/check.err")"
grep -qx 'murlactl check: the start would end with status 2: 1 problem' "$scratch/check.out" ||
    fail "murlactl check's summary: $(cat "$scratch/check.out")"
write_env CLIENT_ID=id

echo "check: the client secret as a credential"
inside systemctl reset-failed murla
mkdir -p "$merged/etc/credstore"
install -m 0600 /dev/stdin "$merged/etc/credstore/client_secret" <<<"from-credstore"
inside systemctl start murla || fail "start with the credential failed"
[[ $(prop murla ActiveState) == active ]] || fail "not active with the credential"
# The file names no secret: murlactl finds it where the unit's LoadCredential= does.
inside murlactl check >"$scratch/check.out" 2>&1 || fail "murlactl check: $(cat "$scratch/check.out")"
grep -qx 'murlactl check: ok: credentials default; listen :8080' "$scratch/check.out" ||
    fail "murlactl check's summary: $(cat "$scratch/check.out")"
! grep -q from-credstore "$scratch/check.out" || fail "murlactl check printed the secret"

echo "check: a stray SIGHUP brings the service back"
pid_before=$(prop murla MainPID)
restarts_before=$(prop murla NRestarts)
# Sent as by anyone outside systemd's own stop: it is no stop job.
inside systemctl kill --kill-whom=main --signal=HUP murla
wait_for 60 eval '[[ $(prop murla ActiveState) == active && $(prop murla MainPID) != "$pid_before" &&
    $(prop murla MainPID) != 0 ]]' ||
    fail "not back after SIGHUP: $(prop murla ActiveState) MainPID $(prop murla MainPID)"
(($(prop murla NRestarts) == restarts_before + 1)) ||
    fail "restarts after SIGHUP: $(prop murla NRestarts), were $restarts_before"
wait_for 60 inside curl -fsS -o /dev/null http://127.0.0.1:8080/ || fail "not serving after SIGHUP"

echo "check: the shipped murla.socket activates the service"
inside systemctl stop murla
inside cp /usr/share/doc/murla/examples/murla.socket /etc/systemd/system/
inside systemctl daemon-reload
inside systemctl start murla.socket
[[ $(prop murla ActiveState) == inactive ]] || fail "murla runs before anyone connects"
inside curl -fsS -o /dev/null --max-time 30 http://127.0.0.1:8080/ || fail "no answer through the socket"
[[ $(prop murla ActiveState) == active ]] || fail "the socket did not start murla"
# The journal reads the stream on its own time: wait for the line.
logged_root_request() {
    inside journalctl -q --no-pager -o cat -u murla -n 5 | grep -q ' | 127.0.0.1 |   GET     /$'
}
wait_for 30 logged_root_request || fail "no access-log line for the request through the socket"
inside systemctl stop murla.socket murla
inside rm /etc/systemd/system/murla.socket
inside systemctl daemon-reload
inside systemctl start murla

echo "check: an upgrade restarts the running service"
pid_before=$(prop murla MainPID)
inside dpkg -i --force-confold /root/murla-upgrade.deb >"$scratch/dpkg.log" 2>&1 ||
    fail "upgrade: $(cat "$scratch/dpkg.log")"
wait_for 60 eval '[[ $(prop murla ActiveState) == active && $(prop murla MainPID) != "$pid_before" ]]' ||
    fail "the upgrade did not restart murla (MainPID $(prop murla MainPID), was $pid_before)"
inside systemctl stop murla

# systemctl stop, with the packaged MURLA_STOP_TIMEOUT, while a request waits on
# a renewal: a token service whose tokens live 5 s, so that a request after
# that renews on its own path, and answers after 3 s.
check_stop_drains_a_waiting_request() {
    echo "check: systemctl stop answers the request waiting on a renewal"
    inside systemd-run -q --unit=fake-oauth-brief -p StandardOutput=file:/run/fake-oauth-brief.out \
        /usr/local/bin/fake-oauth --delay-ms 3000 --expires-in 5 --lifetime-s 900 --watch-stdin 0
    wait_for 60 inside grep -q '^listening ' /run/fake-oauth-brief.out 2>/dev/null ||
        fail "the brief token service does not start"
    local brief_port brief_ca since
    read -r _ brief_port brief_ca < <(inside cat /run/fake-oauth-brief.out)
    inside install -m 0644 "$brief_ca" /etc/murla/test-ca-brief.pem
    rm -f "$merged/var/lib/private/murla/token.json"
    # The secret comes from the credential that an earlier check left in place.
    printf '%s\n' CLIENT_ID=id MURLA_STOP_TIMEOUT=10 \
        "HTTPS_PROXY=http://127.0.0.1:$brief_port" SSL_CERT_FILE=/etc/murla/test-ca-brief.pem \
        >"$merged/etc/murla/murla.env"
    inside systemctl reset-failed murla 2>/dev/null || true
    inside systemctl start murla || fail "start with the brief token service failed"
    since=$(inside date +%s)
    sleep 6  # past the token's expiry, which its fetch before the start returned fixed
    inside sh -c 'curl -sS --max-time 60 http://127.0.0.1:8080/api/token >/run/drain.out 2>&1 &'
    wait_for 30 eval 'journal_of_run "$since" | grep -q "Token expires, try to refresh one."' ||
        fail "the request did not start a renewal: $(journal_of_run "$since")"
    inside systemctl stop murla
    [[ $(prop murla Result) == success && $(prop murla ExecMainStatus) == 0 ]] ||
        fail "after a draining stop: $(prop murla Result) status $(prop murla ExecMainStatus)"
    wait_for 30 inside grep -q '^{"Token":"renewed-token",' /run/drain.out ||
        fail "the waiting request's answer: $(inside cat /run/drain.out)"
    journal_of_run "$since" | grep -q 'level=info msg="Stopping: accepting no more connections' ||
        fail "no stop line: $(journal_of_run "$since")"
    wait_for 30 eval 'journal_of_run "$since" | grep -q " | 200 | .*GET     /api/token$"' ||
        fail "no access-log line for the answered request: $(journal_of_run "$since")"
    inside systemctl stop fake-oauth-brief
}
check_stop_drains_a_waiting_request

# systemctl restart with the packaged murla.socket: systemd holds the listening
# socket through the restart, so a client only waits, never fails. Four client
# loops, each request on a connection of its own, through three restarts; each
# loop counts its requests, its failures and its longest wait.
check_restart_refuses_no_client() {
    echo "check: systemctl restart under murla.socket refuses no client"
    inside systemd-run -q --unit=fake-oauth-restart -p StandardOutput=file:/run/fake-oauth-restart.out \
        /usr/local/bin/fake-oauth --delay-ms 0 --expires-in 2592000 --lifetime-s 900 --watch-stdin 0
    wait_for 60 inside grep -q '^listening ' /run/fake-oauth-restart.out 2>/dev/null ||
        fail "the token service for the restarts does not start"
    local restart_port restart_ca pid_before loop
    read -r _ restart_port restart_ca < <(inside cat /run/fake-oauth-restart.out)
    inside install -m 0644 "$restart_ca" /etc/murla/test-ca-restart.pem
    rm -f "$merged/var/lib/private/murla/token.json"
    printf '%s\n' CLIENT_ID=id MURLA_STOP_TIMEOUT=10 MURLA_ADMIN_ADDRESS=127.0.0.1:8082 \
        "HTTPS_PROXY=http://127.0.0.1:$restart_port" SSL_CERT_FILE=/etc/murla/test-ca-restart.pem \
        >"$merged/etc/murla/murla.env"
    inside systemctl stop murla
    inside systemctl reset-failed murla 2>/dev/null || true
    inside cp /usr/share/doc/murla/examples/murla.socket /etc/systemd/system/
    inside systemctl daemon-reload
    inside systemctl start murla.socket murla || fail "start with murla.socket failed"
    inside murlactl check >/dev/null || fail "murlactl check before the restarts"
    # murlactl at the places the packaged file names, the secret from the credential store.
    local answer
    answer=$(inside murlactl token) || fail "murlactl token failed"
    [[ $answer == '{"Token":"renewed-token",'* ]] || fail "murlactl token: $answer"
    answer=$(inside murlactl status) || fail "murlactl status failed: $answer"
    [[ $answer == 'default: ready; token expires '* ]] || fail "murlactl status: $answer"

    cat >"$merged/root/client-loop.sh" <<'LOOP'
#!/bin/bash
# client-loop.sh N: GET /api/token, a new connection each time, until
# /run/client-loop.stop is there; then "requests failures longest-ms" in
# /run/client-loop.N.
requests=0 failures=0 longest=0
while [[ ! -e /run/client-loop.stop ]]; do
    began=$(date +%s%N)
    curl -fsS -o /dev/null --max-time 60 http://127.0.0.1:8080/api/token 2>>/run/client-loop.$1.err ||
        failures=$((failures + 1))
    took=$((($(date +%s%N) - began) / 1000000))
    ((took <= longest)) || longest=$took
    requests=$((requests + 1))
done
echo "$requests $failures $longest" >/run/client-loop.$1
LOOP
    local loops=()
    for n in 1 2 3 4; do
        inside bash /root/client-loop.sh "$n" &
        loops+=($!)
    done
    sleep 1
    for round in 1 2 3; do
        pid_before=$(prop murla MainPID)
        inside systemctl restart murla || fail "systemctl restart $round failed"
        [[ $(prop murla MainPID) != "$pid_before" ]] || fail "restart $round kept MainPID $pid_before"
        sleep 1
    done
    inside touch /run/client-loop.stop
    for loop in "${loops[@]}"; do wait "$loop" || fail "a client loop failed"; done
    local total=0 failed=0 longest=0 requests failures slowest
    for n in 1 2 3 4; do
        read -r requests failures slowest < <(inside cat /run/client-loop.$n)
        total=$((total + requests)) failed=$((failed + failures))
        ((slowest <= longest)) || longest=$slowest
    done
    echo "restarts: 3; requests: $total; failed: $failed; longest wait: $longest ms"
    ((total > 0)) || fail "the client loops made no request"
    ((failed == 0)) || fail "$failed of $total requests failed through the restarts:" \
        "$(inside sh -c 'cat /run/client-loop.*.err' | sort | uniq -c)"
    inside systemctl stop murla.socket murla fake-oauth-restart
    inside rm /etc/systemd/system/murla.socket
    inside systemctl daemon-reload
}
check_restart_refuses_no_client

# ask USER CREDENTIAL [tcp]: the example's client command as that user; prints
# the status.
ask() { inside sh /root/shared-host/ask-token.sh "$@" | tail -n 1; }

# expect_answers [tcp]: what each of the three users gets for each credential.
expect_answers() {
    local user credential expected got
    while read -r user credential expected; do
        got=$(ask "$user" "$credential" "$@")
        [[ $got == "$expected" ]] ||
            fail "${1:-unix}: $user asking for $credential got $got, not $expected: $(journal_of_run "$since" | tail -n 5)"
    done <<'EOF'
alice ocr 200
alice speech 403
bob speech 200
bob ocr 403
carol ocr 403
carol speech 403
EOF
}

audit_file=$merged/var/log/private/murla/audit.log
# audit_uids FILE EVENT: the uid and credential of each line with that event,
# one a line, sorted.
audit_uids() {
    python3 -c 'import json, sys
for line in open(sys.argv[1]):
    entry = json.loads(line)
    if entry["event"] == sys.argv[2]:
        print(entry.get("uid", "none"), entry["credential"])' "$1" "$2" | sort
}

# The shared host's example, its files as they are: two named credentials
# from LoadCredential=, the socket with its group, a rule per credential (by
# user; by a group that bob is a supplementary member of), the audit trail and
# its rotation, asked by three users over the socket and over TCP.
check_shared_host() {
    echo "check: the shared host's example, over the socket"
    inside systemctl stop murla
    inside sh -c 'dpkg -i /root/logrotate/*.deb' >"$scratch/dpkg.log" 2>&1 ||
        fail "logrotate: $(cat "$scratch/dpkg.log")"
    inside sh /root/shared-host/users-and-groups.sh || fail "users-and-groups.sh failed"
    # The default credential's secret of the earlier checks would make a
    # default credential set in part.
    rm -f "$merged/etc/credstore/client_secret"
    install -m 0600 /dev/stdin "$merged/etc/credstore/client_secret_ocr" <<<"ocr-secret"
    install -m 0600 /dev/stdin "$merged/etc/credstore/client_secret_speech" <<<"speech-secret"
    install -D -m 0644 "$merged/root/shared-host/shared-host.conf" \
        "$merged/etc/systemd/system/murla.service.d/shared-host.conf"
    inside systemctl daemon-reload
    inside systemd-run -q --unit=fake-oauth-shared -p StandardOutput=file:/run/fake-oauth-shared.out \
        /usr/local/bin/fake-oauth --delay-ms 0 --expires-in 2592000 --lifetime-s 900 --watch-stdin 0
    wait_for 60 inside grep -q '^listening ' /run/fake-oauth-shared.out 2>/dev/null ||
        fail "the shared host's token service does not start"
    local shared_port shared_ca
    read -r _ shared_port shared_ca < <(inside cat /run/fake-oauth-shared.out)
    inside install -m 0644 "$shared_ca" /etc/murla/test-ca-shared.pem
    env_file=$merged/etc/murla/murla.env
    {
        cat "$merged/root/shared-host/murla.env"
        echo "HTTPS_PROXY=http://127.0.0.1:$shared_port"
        echo "SSL_CERT_FILE=/etc/murla/test-ca-shared.pem"
    } >"$env_file"
    inside systemctl reset-failed murla 2>/dev/null || true
    since=$(inside date +%s)
    inside systemctl start murla || fail "start of the shared host's set-up failed: $(journal_of_run "$since")"
    [[ $(inside stat -c '%a %G' /run/murla/murla.sock) == "660 tokenusers" ]] ||
        fail "the socket is $(inside stat -c '%a %G' /run/murla/murla.sock)"
    expect_answers
    inside curl -fsS -o /dev/null http://127.0.0.1:8082/readyz ||
        fail "not ready: $(inside curl -sS http://127.0.0.1:8082/readyz)"

    [[ $(stat -c %a "$audit_file") == 640 ]] || fail "the audit trail is $(stat -c %a "$audit_file"), not 0640"
    local alice bob carol
    alice=$(inside id -u alice)
    bob=$(inside id -u bob)
    carol=$(inside id -u carol)
    wait_for 30 eval '(($(audit_uids "$audit_file" refused | wc -l) == 4))' ||
        fail "audit trail: $(cat "$audit_file")"
    [[ $(audit_uids "$audit_file" served) == "$(printf '%s ocr\n%s speech\n' "$alice" "$bob" | sort)" ]] ||
        fail "served lines: $(audit_uids "$audit_file" served)"
    [[ $(audit_uids "$audit_file" refused) == "$(printf '%s speech\n%s ocr\n%s ocr\n%s speech\n' \
        "$alice" "$bob" "$carol" "$carol" | sort)" ]] || fail "refused lines: $(audit_uids "$audit_file" refused)"

    echo "check: the packaged logrotate snippet rotates the audit trail"
    inside logrotate -f /etc/logrotate.d/murla || fail "logrotate -f failed"
    [[ -f $audit_file.1 && ! -e $audit_file ]] || fail "after logrotate: $(ls -l "$(dirname "$audit_file")")"
    # Murla follows the rename within a second of a line to write.
    local owner
    owner=$(stat -c %u "$audit_file.1")
    new_trail() { [[ $(ask alice ocr) == 200 && -s $audit_file ]]; }
    wait_for 30 new_trail || fail "no new audit trail after the rotation"
    [[ $(stat -c '%a %u' "$audit_file") == "640 $owner" ]] ||
        fail "the new audit trail is $(stat -c '%a %u' "$audit_file"), the old one's owner $owner"
    [[ $(audit_uids "$audit_file" served) == "$alice ocr"* ]] || fail "after the rotation: $(cat "$audit_file")"

    echo "check: the shared host's example, over TCP"
    sed -i 's|^MURLA_LISTEN_ADDRESS=.*|MURLA_LISTEN_ADDRESS=127.0.0.1|' "$env_file"
    since=$(inside date +%s)
    inside systemctl restart murla || fail "restart on TCP failed: $(journal_of_run "$since")"
    expect_answers tcp
    # Over TCP the group database decides: taken out of the group, bob loses the
    # speech token within seconds, without a restart.
    local pid
    pid=$(prop murla MainPID)
    inside gpasswd -d bob speechers >/dev/null
    bob_refused() { [[ $(ask bob speech tcp) == 403 ]]; }
    wait_for 30 bob_refused || fail "bob keeps the speech token after leaving speechers"
    [[ $(prop murla MainPID) == "$pid" ]] || fail "murla restarted meanwhile"

    echo "check: a socket group that is not the service's stops retrying"
    inside systemctl stop murla
    sed -i 's|^MURLA_LISTEN_ADDRESS=.*|MURLA_LISTEN_ADDRESS=unix:/run/murla/murla.sock|;
        s|^MURLA_SOCKET_GROUP=.*|MURLA_SOCKET_GROUP=speechers|' "$env_file"
    since=$(inside date +%s)
    inside systemctl start murla && fail "start with a socket group the service is not in succeeded"
    stays_failed_without_restart "with a socket group the service is not in"
    journal_of_run "$since" | grep -qF 'listen unix /run/murla/murla.sock: chown: ' ||
        fail "no line naming the socket's group: $(journal_of_run "$since")"
}
check_shared_host

echo "systemd checks passed"

