#!/bin/bash
# The package under a real systemd: a minimal Debian 12 root (made once with
# debootstrap and cached outside the build tree, keyed by its package list) is
# booted with systemd-nspawn on an overlay, so the cache stays clean, and the
# checks in systemd_boot_checks.sh run inside it. Exits 77 (skipped) with the
# reason when this machine cannot boot a container (no root, no namespaces, a
# stock Debian 12 root that does not boot, tried before the package goes in);
# every other failure, of the set-up too, fails it.
set -euo pipefail
deb_dir=$1
fake_oauth=$2
source_dir=$3
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/debian_root.sh"

[[ $(id -u) == 0 ]] || skip "needs root (debootstrap, mounts and systemd-nspawn)"
for tool in debootstrap systemd-nspawn pgrep; do
    command -v "$tool" >/dev/null || fail "$tool is missing: scripts/install-deps.sh test installs it"
done
unshare --mount --pid --fork --mount-proc true 2>"$scratch/unshare.log" ||
    skip "no mount and PID namespaces here: $(cat "$scratch/unshare.log")"
[[ -d /sys/fs/cgroup ]] || skip "no cgroup file system for systemd-nspawn"

deb=$(ls "$deb_dir"/murla_*.deb)

debian_root "$deb"

# The upgrade: the same package with a higher version.
mkdir "$scratch/artifacts"
cp "$deb" "$scratch/artifacts/murla.deb"
dpkg-deb -R "$deb" "$scratch/repack"
sed -i 's/^Version: .*/&+upgrade1/' "$scratch/repack/DEBIAN/control"
dpkg-deb -b "$scratch/repack" "$scratch/artifacts/murla-upgrade.deb" >/dev/null
cp "$fake_oauth" "$scratch/artifacts/fake-oauth"
# The shared host's example, as the package's source holds it, and logrotate
# for its rotation, which the cached root lacks: the Debian 12 packages, from
# apt's own cache or fetched by apt.
cp -r "$source_dir/packaging/examples/shared-host" "$scratch/artifacts/shared-host"
mkdir "$scratch/artifacts/logrotate"
for package in logrotate libpopt0; do
    cached=$(ls /var/cache/apt/archives/"${package}"_*.deb 2>/dev/null | head -n 1 || true)
    if [[ -n $cached ]]; then
        cp "$cached" "$scratch/artifacts/logrotate/"
    else
        (cd "$scratch/artifacts/logrotate" && apt-get download "$package" >/dev/null 2>&1) ||
            fail "apt-get download $package failed"
    fi
done

# A mount and PID namespace of its own: the overlay and the tmpfs go with it,
# and nothing the container started can outlive it.
unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    bash "$(dirname "$0")/systemd_boot_checks.sh" "$root" "$scratch" "$scratch/artifacts"
