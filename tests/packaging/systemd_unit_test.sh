#!/bin/bash
# The packaged systemd unit, as installed: systemd-analyze verifies it (its
# command and its manual page, found in the package) and rates its sandbox.
set -euo pipefail
deb_dir=$1
source "$(dirname "$0")/common.sh"

deb=$(ls "$deb_dir"/murla_*.deb)
dpkg-deb -x "$deb" "$scratch/root"
installed=$scratch/root/usr/lib/systemd/system/murla.service

# verify wants the command to exist on this host: point it at the packaged
# binary, which only works when the unit runs /usr/bin/murla.
mkdir "$scratch/unit"
unit=$scratch/unit/murla.service
sed "s|^ExecStart=/usr/bin/murla\$|ExecStart=$scratch/root/usr/bin/murla|" "$installed" >"$unit"
grep -qxF "ExecStart=$scratch/root/usr/bin/murla" "$unit" || fail "the unit does not run /usr/bin/murla"

# Limits that the service stays under: descriptors for many connections, a
# bounded number of threads.
grep -qx 'LimitNOFILE=65536' "$installed" || fail "LimitNOFILE is not 65536"
grep -qx 'TasksMax=512' "$installed" || fail "TasksMax is not 512"

# verify exits 0 on unknown or misspelt keys and only complains on standard
# error, so any complaint fails the test.
MANPATH=$scratch/root/usr/share/man systemd-analyze verify "$unit" 2>"$scratch/verify" ||
    fail "systemd-analyze verify: $(cat "$scratch/verify")"
[[ ! -s $scratch/verify ]] || fail "systemd-analyze verify complains: $(cat "$scratch/verify")"

# The socket unit of the examples, beside the service it activates.
cp "$scratch/root/usr/share/doc/murla/examples/murla.socket" "$scratch/unit/"
MANPATH=$scratch/root/usr/share/man systemd-analyze verify "$scratch/unit/murla.socket" \
    2>"$scratch/verify" || fail "systemd-analyze verify murla.socket: $(cat "$scratch/verify")"
[[ ! -s $scratch/verify ]] || fail "systemd-analyze verify complains: $(cat "$scratch/verify")"

# The sandbox as systemd itself reads it: every property below must be in
# force, and the overall exposure must stay low (the threshold is in tenths).
systemd-analyze security --offline=yes --threshold=25 "$unit" >"$scratch/security" ||
    fail "exposure above 2.5: $(cat "$scratch/security")"
for property in 'User=/DynamicUser=' 'NoNewPrivileges=' 'ProtectSystem=' 'ProtectHome=' \
    'PrivateTmp=' 'PrivateDevices=' 'UMask=' 'CapabilityBoundingSet=~CAP_SYS_ADMIN' \
    'RestrictSUIDSGID=' 'MemoryDenyWriteExecute='; do
    grep -qE "^✓ ${property//[\/~]/.}[[:space:]]" "$scratch/security" ||
        fail "$property is not in force:$(printf '\n')$(grep -F "$property" "$scratch/security")"
done
# ProtectSystem= only counts as fully in force when it is strict.
grep -q 'strict read-only access to the OS file hierarchy' "$scratch/security" ||
    fail "ProtectSystem is not strict"
echo "systemd unit checks passed"
