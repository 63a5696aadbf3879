#!/bin/sh
# Installs the Debian packages Murla needs, quiet and quick when they are there:
#   install-deps.sh build   what building, running, the demo and the package need
#   install-deps.sh test    that and what the tests, sanitizers, fuzzing and
#                           packaging need (the default): every tool a test
#                           uses, so that no test installs anything itself
#   install-deps.sh PKG...  the packages named instead
# Another apt or dpkg at work (unattended upgrades at boot, a second run of this
# script) is waited for, up to ten minutes, and the project's own install starts
# and enables no service on this machine: the tests need only the nginx and
# prometheus binaries, never the web server on port 80 nor a Prometheus on 9090.
set -eu

build_packages="g++ cmake make pkg-config \
libboost1.81-dev libboost-json1.81-dev libboost-stacktrace1.81-dev \
libcurl4-openssl-dev libssl-dev zlib1g-dev libsystemd-dev prometheus-cpp-dev \
tzdata ca-certificates curl dpkg-dev file"
test_packages="$build_packages libgtest-dev libgmock-dev openssl \
lintian systemd nginx man-db groff-base python3 \
util-linux iproute2 clang-14 libclang-rt-14-dev llvm-14 e2fsprogs procps \
debootstrap systemd-container podman runc python3-kubernetes python3-yaml yamllint \
prometheus logrotate"

case "${1:-test}" in
    build) [ "$#" -le 1 ] || { echo "usage: $0 [build|test|PACKAGE...]" >&2; exit 2; }
           packages=$build_packages ;;
    test) [ "$#" -le 1 ] || { echo "usage: $0 [build|test|PACKAGE...]" >&2; exit 2; }
          packages=$test_packages ;;
    *) packages="$*" ;;
esac

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages:$missing" >&2
    echo "Run as root: apt-get update && apt-get install -y$missing" >&2
    exit 1
fi

# Runs of this script wait for each other; apt's own locks are taken with
# fcntl, which flock does not see, so a command that finds one of them held
# (DPkg::Lock::Timeout covers only dpkg's, not the lists lock of
# `apt-get update` nor the archives lock) is run again until ten minutes have
# passed.
mkdir -p /run/lock
exec 9>/run/lock/murla-install-deps.lock
flock -w 600 9 || { echo "another install-deps.sh holds /run/lock/murla-install-deps.lock" >&2; exit 1; }
deadline=$(($(date +%s) + 600))
log=$(mktemp)
own_policy=""
clean_up() { [ -z "$own_policy" ] || rm -f "$policy"; rm -f "$log"; }
trap clean_up EXIT
apt_get() {
    while :; do
        if LC_ALL=C apt-get -o DPkg::Lock::Timeout=60 "$@" >"$log" 2>&1; then
            cat "$log"
            return 0
        fi
        if grep -qE 'Could not get lock|Unable to lock' "$log" && [ "$(date +%s)" -lt "$deadline" ]; then
            sleep 2
            continue
        fi
        cat "$log" >&2
        return 1
    done
}

# While this install runs, maintainer scripts may start no service (invoke-rc.d and
# deb-systemd-invoke ask policy-rc.d first; 101 means "not allowed"). An existing
# policy stays as it was.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    own_policy=yes
fi

export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
# shellcheck disable=SC2086
apt_get install -y -qq --no-install-recommends $missing

# nginx's and prometheus's packages enable their services for the next boot: a
# machine that had neither gets none running later either.
for service in nginx prometheus; do
    case " $missing " in
        *" $service "*)
            if command -v deb-systemd-helper >/dev/null 2>&1; then
                deb-systemd-helper disable "$service.service" >/dev/null 2>&1 || true
            fi
            if command -v update-rc.d >/dev/null 2>&1 && [ -e "/etc/init.d/$service" ]; then
                update-rc.d "$service" disable >/dev/null 2>&1 || true
            fi
            ;;
    esac
done
