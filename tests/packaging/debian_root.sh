# debian_root DEB: sets `root` to a minimal Debian 12 root that holds what the
# package DEB depends on and what the checks use (systemd, curl, CA roots), so
# that installing the package into it needs no network. Made once with
# debootstrap and cached outside the build tree, keyed by its package list;
# calls `skip` when it cannot be made. Sourced after common.sh (bash).
debian_root() {
    local deb=$1 depends packages key cache
    depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//; s/[[:space:]]//g')
    packages=$(printf '%s\n' systemd systemd-sysv dbus init-system-helpers curl ca-certificates \
        $depends | sort -u | paste -sd, -)
    key=$(printf '%s bookworm minbase\n' "$packages" | sha256sum | cut -c1-16)
    cache=/var/cache/murla-test-root
    root=$cache/$key

    mkdir -p "$cache"
    exec 9>"$cache/.lock"
    # Another run may be making the same root: wait for it rather than make it twice.
    flock -w 600 9 || skip "the cache lock $cache/.lock stays taken"
    if [[ ! -f $root/.complete ]]; then
        echo "making the Debian 12 root $root (once): $packages"
        rm -rf "$root.new"
        # Bounded, so that an unreachable mirror skips instead of hanging CI.
        if ! timeout 600 debootstrap --variant=minbase --include="$packages" bookworm "$root.new" \
            http://deb.debian.org/debian >"$scratch/debootstrap.log" 2>&1; then
            rm -rf "$root.new"
            skip "debootstrap of Debian 12 failed (mirror unreachable?): $(tail -n 3 "$scratch/debootstrap.log")"
        fi
        rm -f "$root.new/var/cache/apt/archives/"*.deb
        touch "$root.new/.complete"
        mv "$root.new" "$root"
    fi
    flock -u 9
    exec 9>&-
}
