#!/bin/sh
# Installs the Debian packages that the benchmarks need (bench/run), on top of
# what scripts/install-deps.sh brings. Kept apart so the tests never pull them in.
# Quiet and quick when everything is already there.
set -eu

packages="nginx wrk gnuplot-nox python3 curl util-linux procps"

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
