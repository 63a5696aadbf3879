#!/bin/sh
# Installs what building and running the container image needs, from Debian:
# podman, and runc as its runtime (crun, podman's default, cannot start a
# container under some cgroup layouts where runc can). Quiet and quick when
# both are there.
set -eu
exec "$(dirname "$0")/install-deps.sh" podman runc
