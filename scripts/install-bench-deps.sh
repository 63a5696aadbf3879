#!/bin/sh
# Installs the Debian packages that the benchmarks need (bench/run), on top of
# what scripts/install-deps.sh brings. Kept apart so the tests never pull them in.
# install-deps.sh lets no maintainer script start a service during the install;
# lighttpd's package also enables its service for the next boot, so a machine
# that had no lighttpd is left with none enabled, as install-deps.sh does for nginx.
set -eu

had_lighttpd=""
if dpkg-query -W -f='${Status}' lighttpd 2>/dev/null | grep -q "install ok installed"; then
    had_lighttpd=yes
fi

"$(dirname "$0")/install-deps.sh" nginx h2o lighttpd wrk gnuplot-nox python3 curl util-linux procps

if [ -z "$had_lighttpd" ] && [ "$(id -u)" -eq 0 ]; then
    if command -v deb-systemd-helper >/dev/null 2>&1; then
        deb-systemd-helper disable lighttpd.service >/dev/null 2>&1 || true
    fi
    if command -v update-rc.d >/dev/null 2>&1 && [ -e /etc/init.d/lighttpd ]; then
        update-rc.d lighttpd disable >/dev/null 2>&1 || true
    fi
fi
