#!/bin/bash
# The sidecar example: yamllint, then kubernetes_example_test.py with Debian's
# Python, which has the Kubernetes API models of python3-kubernetes. Both come
# with scripts/install-deps.sh test.
set -euo pipefail
source_dir=$1
command -v yamllint >/dev/null || { echo "FAIL: yamllint is missing: scripts/install-deps.sh test installs it" >&2; exit 1; }
/usr/bin/python3 -c 'import kubernetes.client, yaml' ||
    { echo "FAIL: python3-kubernetes or python3-yaml is missing: scripts/install-deps.sh test installs them" >&2; exit 1; }
yamllint --strict \
    "$source_dir/packaging/kubernetes/murla-sidecar.yaml"
exec /usr/bin/python3 "$(dirname "$0")/kubernetes_example_test.py" "$source_dir"
