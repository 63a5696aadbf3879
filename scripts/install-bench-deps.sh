#!/bin/sh
# Installs the Debian packages that the benchmarks need (bench/run), on top of
# what scripts/install-deps.sh brings. Kept apart so the tests never pull them in.
exec "$(dirname "$0")/install-deps.sh" nginx h2o wrk gnuplot-nox python3 curl util-linux procps
