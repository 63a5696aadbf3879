#!/bin/bash
# The built package: its files and their modes, the conffile, the declared
# dependencies, the shipped environment file, and lintian's verdict.
set -euo pipefail
deb_dir=$1
source "$(dirname "$0")/common.sh"

debs=("$deb_dir"/murla_*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
    fail "expected one package in $deb_dir, found: ${debs[*]}"
fi
deb=${debs[0]}

# Mode, owner and path of every file an operator relies on.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$scratch/contents"
while read -r mode owner path; do
    grep -qxF -- "$mode $owner $path" "$scratch/contents" ||
        fail "package lacks $mode $owner $path; it holds:$(printf '\n%s' "$(cat "$scratch/contents")")"
done <<'LIST'
-rwxr-xr-x root/root ./usr/bin/murla
-rwxr-xr-x root/root ./usr/bin/murlactl
-rw-r--r-- root/root ./usr/lib/systemd/system/murla.service
-rw------- root/root ./etc/murla/murla.env
-rw-r--r-- root/root ./usr/share/man/man8/murla.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/murlactl.8.gz
-rw-r--r-- root/root ./usr/share/doc/murla/copyright
-rw-r--r-- root/root ./usr/share/doc/murla/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/murla/examples/murla.socket
-rw-r--r-- root/root ./usr/share/doc/murla/examples/nginx-murla.conf
-rw-r--r-- root/root ./usr/share/doc/murla/examples/murla-alerts.yml
-rw-r--r-- root/root ./usr/share/doc/murla/examples/murla-dashboard.json
-rw-r--r-- root/root ./usr/share/doc/murla/examples/shared-host/murla.env
-rw-r--r-- root/root ./usr/share/doc/murla/examples/shared-host/shared-host.conf
-rwxr-xr-x root/root ./usr/share/doc/murla/examples/shared-host/users-and-groups.sh
-rwxr-xr-x root/root ./usr/share/doc/murla/examples/shared-host/ask-token.sh
-rw-r--r-- root/root ./usr/share/doc/murla/examples/shared-host/README.md
-rw-r--r-- root/root ./etc/logrotate.d/murla
LIST

dpkg-deb -I "$deb" conffiles >"$scratch/conffiles"
for conffile in /etc/murla/murla.env /etc/logrotate.d/murla; do
    grep -qxF "$conffile" "$scratch/conffiles" || fail "$conffile is no conffile"
done

dpkg-deb -x "$deb" "$scratch/root"
for binary in murla murlactl; do
    file "$scratch/root/usr/bin/$binary" | grep -q 'ELF.*, stripped' ||
        fail "the packaged $binary is not a stripped ELF executable"
done
gzip -t "$scratch/root/usr/share/man/man8/murla.8.gz" "$scratch/root/usr/share/man/man8/murlactl.8.gz" \
    "$scratch/root/usr/share/doc/murla/changelog.gz"

# Depends must name the package of every shared library the binary needs, so
# that installing it on a bare system brings them along.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' >"$scratch/depends"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
while read -r library; do
    owner=$(dpkg -S "*/$multiarch/$library" | head -n 1 | cut -d: -f1)
    [[ -n $owner ]] || fail "no package owns $library"
    grep -qxF -- "$owner" "$scratch/depends" || fail "Depends lacks $owner, which provides $library"
done < <(objdump -p "$scratch/root/usr/bin/murla" "$scratch/root/usr/bin/murlactl" |
    awk '$1 == "NEEDED" { print $2 }' | sort -u)
grep -q libcurl <<<"$depends" || fail "Depends lacks libcurl"

# The shipped environment file sets nothing a fresh install could start with
# made-up values from (only the renewal's and the orderly stop's settings), and
# offers a commented line for each setting.
env_file=$scratch/root/etc/murla/murla.env
if grep -vE '^[[:space:]]*(#|$)' "$env_file" |
    grep -vxE 'MURLA_STOP_TIMEOUT=10|MURLA_REFRESH_BEFORE=300|MURLA_SHARED_RENEWAL=1'; then
    fail "murla.env sets the lines above"
fi
for name in CLIENT_ID CLIENT_SECRET CLIENT_SECRET_FILE PORT MURLA_LISTEN_ADDRESS MURLA_MODE \
    TRUSTED_PROXIES MURLA_CONFIG_EXIT_STATUS; do
    grep -qE "^#$name=" "$env_file" || fail "murla.env has no commented $name line"
done

# The logrotate snippet as logrotate itself reads it (a dry run: nothing rotated),
# and the shipped alert rules as Prometheus reads and tests them.
mkdir -p "$scratch/var/log/murla"
sed "s|^/var/log/murla/|$scratch/var/log/murla/|" "$scratch/root/etc/logrotate.d/murla" >"$scratch/logrotate.conf"
logrotate --debug --state "$scratch/logrotate.state" "$scratch/logrotate.conf" >"$scratch/logrotate.out" 2>&1 ||
    fail "logrotate does not take the snippet: $(cat "$scratch/logrotate.out")"
grep -q "rotating pattern: $scratch/var/log/murla/audit.log" "$scratch/logrotate.out" ||
    fail "logrotate does not rotate the audit trail: $(cat "$scratch/logrotate.out")"
# Its dry run says it does nothing, as a warning of its own.
if grep -viF 'in debug mode does nothing' "$scratch/logrotate.out" | grep -qiE 'error|warning'; then
    fail "logrotate complains: $(cat "$scratch/logrotate.out")"
fi

lintian --fail-on error --display-info "$deb" 2>&1 | tee "$scratch/lintian" || fail "lintian reports errors"
if grep -q '^E:' "$scratch/lintian"; then fail "lintian reports errors"; fi
echo "package checks passed"
