# debian_root DEB: sets `root` to a minimal Debian 12 root that holds what the
# package DEB depends on and what the checks use (systemd, curl, CA roots), so
# that installing the package into it needs no network. Made once with
# debootstrap, from the Debian 12 archive this machine's apt fetches from (and
# through its proxy, if apt has one), and cached outside the build tree, keyed
# by its package list. Sourced after common.sh (bash).

# debian_mirror: the URI of the first source apt has for bookworm's main
# component, from sources.list or sources.list.d as apt itself reads them.
debian_mirror() {
    apt-get indextargets --format '$(TARGET_OF) $(CREATED_BY) $(COMPONENT) $(RELEASE) $(CODENAME) $(REPO_URI)' |
        awk '$1 == "deb" && $2 == "Packages" && $3 == "main" && ($4 == "bookworm" || $5 == "bookworm") {
                 print $NF; exit }'
}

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
    flock -w 900 9 || fail "the cache lock $cache/.lock stays taken"
    if [[ ! -f $root/.complete ]]; then
        local mirror proxy=""
        mirror=$(debian_mirror)
        [[ -n $mirror ]] || fail "apt has no source for Debian 12 (bookworm) main: $(apt-get indextargets |
            grep -m 3 '^URI:')"
        eval "$(apt-config shell proxy Acquire::http::Proxy)"
        echo "making the Debian 12 root $root (once) from $mirror: $packages"
        rm -rf "$root.new"
        # Bounded, so that an unreachable mirror fails instead of hanging CI.
        if ! ${proxy:+env http_proxy="$proxy"} timeout 900 debootstrap --variant=minbase \
            --include="$packages" bookworm "$root.new" "$mirror" >"$scratch/debootstrap.log" 2>&1; then
            rm -rf "$root.new"
            fail "debootstrap of Debian 12 from $mirror failed: $(tail -n 3 "$scratch/debootstrap.log")"
        fi
        rm -f "$root.new/var/cache/apt/archives/"*.deb
        touch "$root.new/.complete"
        mv "$root.new" "$root"
    fi
    flock -u 9
    exec 9>&-
}
