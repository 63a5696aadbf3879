#!/bin/bash
# The manual pages format without a single groff or man warning; murla(8)
# documents every setting that the README's settings table lists, murlactl(8)
# every command and exit status murlactl has.
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/common.sh"

export LC_ALL=C.UTF-8 MANWIDTH=80
for page in "$source_dir"/packaging/murla.8 "$source_dir"/packaging/murlactl.8; do
    groff -man -Tutf8 -ww -z "$page" 2>"$scratch/groff"
    [[ ! -s $scratch/groff ]] || fail "groff warns on $page: $(cat "$scratch/groff")"
    man --warnings -E UTF-8 -l "$page" >"$scratch/page" 2>"$scratch/man"
    [[ ! -s $scratch/man ]] || fail "man warns on $page: $(cat "$scratch/man")"
done

# murlactl(8): each command in the synopsis, and each of murlactl's own exit statuses.
man -E UTF-8 -l "$source_dir/packaging/murlactl.8" 2>/dev/null | col -b >"$scratch/murlactl"
for command in check status token renew version; do
    grep -q "^       murlactl.* $command" "$scratch/murlactl" || fail "murlactl(8) has no synopsis of $command"
done
statuses=$(grep -oE 'k[A-Za-z]+ = [0-9]+' "$source_dir/control/exit_status.h" | awk '{ print $3 }')
[[ -n $statuses ]] || fail "found no exit statuses in control/exit_status.h"
for status in $statuses; do
    sed -n '/^EXIT STATUS/,/^FILES/p' "$scratch/murlactl" | grep -qE "^       $status( |$)" ||
        fail "murlactl(8) does not document exit status $status"
done

page=$source_dir/packaging/murla.8
man --warnings -E UTF-8 -l "$page" >"$scratch/page" 2>/dev/null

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
