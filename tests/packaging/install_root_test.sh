#!/bin/bash
# Installs the package into a scratch root with dpkg, runs the installed
# /usr/bin/murla (with the host's shared libraries) up to its ready line and a
# token answer, then removes and purges it: the edited conffile must survive
# removal and go with the purge.
set -euo pipefail
deb_dir=$1
source "$(dirname "$0")/common.sh"

deb=$(ls "$deb_dir"/murla_*.deb)
root=$scratch/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"

# The root's package database holds exactly the packages that Depends names,
# copied from the host, so dpkg itself checks that they satisfy it.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//; s/[[:space:]]//g' >"$scratch/depends"
xargs dpkg-query -s <"$scratch/depends" >"$admin/status"
while read -r package; do : >"$admin/info/$package.list"; done \
    < <(xargs dpkg-query -W -f='${binary:Package}\n' <"$scratch/depends")

# Maintainer scripts run on the host with DPKG_ROOT set: the root has no shell.
in_root() { dpkg --root="$root" --log="$scratch/dpkg.log" --force-script-chrootless "$@"; }

in_root --install "$deb"
[[ $(dpkg-query --admindir="$admin" -W -f='${Status}' murla) == "install ok installed" ]] ||
    fail "murla is not installed in the scratch root"
[[ $(stat -c %a "$root/etc/murla/murla.env") == 600 ]] || fail "murla.env is not mode 0600"
dpkg-query --admindir="$admin" -W -f='${Conffiles}\n' murla | grep -q ' /etc/murla/murla.env ' ||
    fail "murla.env is not recorded as a conffile"

work=$scratch/work
mkdir "$work"
write_valid_token "$work"
port=$(free_port)
(cd "$work" && exec env -i "${murla_vars[@]}" PORT="$port" "$root/usr/bin/murla" \
    >"$scratch/out" 2>"$scratch/err") &
murla_pid=$!
track $murla_pid
wait_until 60 file_has "$scratch/err" "Murla is ready to go!" ||
    fail "no ready line; standard error: $(cat "$scratch/err")"
wait_until 60 curl -fsS -o "$scratch/body" "http://127.0.0.1:$port/api/token" ||
    fail "GET /api/token failed; standard error: $(cat "$scratch/err")"
expected="{\"Token\":\"stored-token\",\"ExpiresTime\":$(date -u -d 2999-01-01T00:00:00Z +%s)}"
[[ $(cat "$scratch/body") == "$expected" ]] || fail "token answer: $(cat "$scratch/body")"
kill "$murla_pid"

echo 'CLIENT_ID=edited' >>"$root/etc/murla/murla.env"
in_root --remove murla
[[ ! -e $root/usr/bin/murla ]] || fail "removal left /usr/bin/murla"
grep -qxF CLIENT_ID=edited "$root/etc/murla/murla.env" || fail "removal lost the edited murla.env"

in_root --purge murla
[[ ! -e $root/etc/murla/murla.env ]] || fail "purge left murla.env"
echo "install, run, remove and purge passed"
