#!/bin/bash
# The manual page formats without a single groff or man warning, and documents
# every setting that the README's settings table lists.
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/common.sh"

page=$source_dir/packaging/murla.8
export LC_ALL=C.UTF-8 MANWIDTH=80

groff -man -Tutf8 -ww -z "$page" 2>"$scratch/groff"
[[ ! -s $scratch/groff ]] || fail "groff warns: $(cat "$scratch/groff")"
man --warnings -E UTF-8 -l "$page" >"$scratch/page" 2>"$scratch/man"
[[ ! -s $scratch/man ]] || fail "man warns: $(cat "$scratch/man")"

for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES 'HTTP INTERFACE' LOGGING 'EXIT STATUS' EXAMPLES; do
    grep -qx "$section" "$scratch/page" || fail "the manual page has no $section section"
done

# The settings are the first column of the README table under "## Settings".
settings=$(awk '/^## /{ inside = ($0 == "## Settings") } inside && /^\| `/' "$source_dir/README.md" |
    grep -oE '^\| [^|]*' | grep -oE '`[A-Z_]+`' | tr -d '`')
[[ -n $settings ]] || fail "found no settings in README.md"
for name in $settings; do
    grep -qE "(^|[^A-Z_])${name}([^A-Z_]|$)" "$scratch/page" || fail "the manual page does not document $name"
done
echo "manual page checks passed:" $settings
