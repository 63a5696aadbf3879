#!/bin/bash
# Builds the Debian package of this build tree into OUT_DIR, the way
# `make package` does, for the tests that inspect and install it.
set -euo pipefail
build_dir=$1
out_dir=$2

rm -rf "$out_dir"
mkdir -p "$out_dir"
cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$out_dir"
rm -rf "$out_dir/_CPack_Packages"
ls "$out_dir"/murla_*.deb
