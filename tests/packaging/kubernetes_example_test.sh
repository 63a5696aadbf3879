#!/bin/bash
# Runs kubernetes_example_test.py with Debian's Python, which has the
# Kubernetes API models of python3-kubernetes; skipped (77) with the reason
# when they cannot be installed.
set -euo pipefail
source_dir=$1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "$source_dir/scripts/install-deps.sh" python3-kubernetes python3-yaml >"$log" 2>&1; then
    echo "SKIPPED: cannot install python3-kubernetes: $(tail -n 3 "$log")"
    exit 77
fi
exec /usr/bin/python3 "$(dirname "$0")/kubernetes_example_test.py" "$source_dir"
