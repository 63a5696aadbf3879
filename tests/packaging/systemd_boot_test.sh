#!/bin/bash
# The package under a real systemd: a minimal Debian 12 root (made once with
# debootstrap and cached outside the build tree, keyed by its package list) is
# booted with systemd-nspawn on an overlay, so the cache stays clean, and the
# checks in systemd_boot_checks.sh run inside it. Exits 77 (skipped) with the
# reason when this machine cannot do that.
set -euo pipefail
deb_dir=$1
fake_oauth=$2
source_dir=$3
source "$(dirname "$0")/common.sh"

skip() {
    echo "SKIPPED: $*"
    exit 77
}

[[ $(id -u) == 0 ]] || skip "needs root (debootstrap, mounts and systemd-nspawn)"
"$source_dir/scripts/install-deps.sh" debootstrap systemd-container procps >"$scratch/deps.log" 2>&1 ||
    skip "cannot install debootstrap, systemd-container and procps: $(tail -n 3 "$scratch/deps.log")"
unshare --mount --pid --fork --mount-proc true 2>"$scratch/unshare.log" ||
    skip "no mount and PID namespaces here: $(cat "$scratch/unshare.log")"
[[ -d /sys/fs/cgroup ]] || skip "no cgroup file system for systemd-nspawn"

deb=$(ls "$deb_dir"/murla_*.deb)

# The root holds what the package depends on and what the checks use, so that
# installing the package needs no network inside the container.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//; s/[[:space:]]//g')
packages=$(printf '%s\n' systemd systemd-sysv dbus init-system-helpers curl ca-certificates \
    $depends | sort -u | paste -sd, -)
key=$(printf '%s bookworm minbase\n' "$packages" | sha256sum | cut -c1-16)
cache=/var/cache/murla-test-root
root=$cache/$key

mkdir -p "$cache"
exec 9>"$cache/.lock"
# Another run may be making the same root: wait for it rather than make it twice.
flock -w 600 9 || skip "the cache lock $cache/.lock stays taken"
if [[ ! -f $root/.complete ]]; then
    echo "making the Debian 12 root $root (once): $packages"
    rm -rf "$root.new"
    # Bounded, so that an unreachable mirror skips instead of hanging CI.
    if ! timeout 600 debootstrap --variant=minbase --include="$packages" bookworm "$root.new" \
        http://deb.debian.org/debian >"$scratch/debootstrap.log" 2>&1; then
        rm -rf "$root.new"
        skip "debootstrap of Debian 12 failed (mirror unreachable?): $(tail -n 3 "$scratch/debootstrap.log")"
    fi
    rm -f "$root.new/var/cache/apt/archives/"*.deb
    touch "$root.new/.complete"
    mv "$root.new" "$root"
fi
flock -u 9

# The upgrade: the same package with a higher version.
mkdir "$scratch/artifacts"
cp "$deb" "$scratch/artifacts/murla.deb"
dpkg-deb -R "$deb" "$scratch/repack"
sed -i 's/^Version: .*/&+upgrade1/' "$scratch/repack/DEBIAN/control"
dpkg-deb -b "$scratch/repack" "$scratch/artifacts/murla-upgrade.deb" >/dev/null
cp "$fake_oauth" "$scratch/artifacts/fake-oauth"

# A mount and PID namespace of its own: the overlay and the tmpfs go with it,
# and nothing the container started can outlive it.
unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    bash "$(dirname "$0")/systemd_boot_checks.sh" "$root" "$scratch" "$scratch/artifacts"
