#!/bin/sh
# Installs the Debian packages that building and testing Murla need, or the
# packages named as arguments instead. Quiet and quick when everything is there.
set -eu

packages="g++ cmake make pkg-config libgtest-dev libgmock-dev \
libboost1.81-dev libboost-json1.81-dev libboost-stacktrace1.81-dev \
libcurl4-openssl-dev libssl-dev openssl zlib1g-dev libsystemd-dev tzdata \
prometheus-cpp-dev \
dpkg-dev file lintian systemd nginx curl man-db groff-base python3 \
util-linux iproute2 \
clang-14 libclang-rt-14-dev llvm-14 e2fsprogs"

[ "$#" -gt 0 ] && packages="$*"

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

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
