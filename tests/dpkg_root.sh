# Shared by the package tests (sourced): a package installed and removed with dpkg --root, where
# the maintainer scripts see DPKG_ROOT, must leave the running system alone.
#
# use_systemctl_shims: from here on, systemctl and deb-systemd-invoke on PATH are stand-ins that
# write each call to $shims/calls. systemctl calls with --root= (which only touch files in that
# root) go on to the real systemctl; calls on the running system go no further.
use_systemctl_shims() {
    local real
    real=$(command -v systemctl) || fail "no systemctl on this machine (systemd)"
    shims=$(mktemp -d)
    : > "$shims/calls"
    printf '#!/bin/sh\necho "systemctl $*" >> "%s/calls"\ncase "$1" in --root=*) exec "%s" "$@" ;; esac\n' \
        "$shims" "$real" > "$shims/systemctl"
    printf '#!/bin/sh\necho "deb-systemd-invoke $*" >> "%s/calls"\n' "$shims" > "$shims/deb-systemd-invoke"
    chmod 755 "$shims/systemctl" "$shims/deb-systemd-invoke"
    PATH=$shims:$PATH
}

# Fails when a maintainer script called systemctl or deb-systemd-invoke other than on ROOT.
expect_only_root_calls() {
    local root=$1 what=$2 stray
    stray=$(grep -v "^systemctl --root=$root " "$shims/calls" || true)
    [ -z "$stray" ] || fail "$what acted on the running system with DPKG_ROOT=$root:"$'\n'"$stray"
}

# Enables the installed service in ROOT (as systemctl --root does for a user), removes the package
# with dpkg --root, and checks that the root's link went with it and the running system was not
# touched.
check_removal_in_root() {
    local root=$1 package=$2 link
    link=$root/etc/systemd/system/dev-fb0.device.wants/fbcanvas.service
    systemctl --root="$root" enable fbcanvas.service >/dev/null 2>&1 ||
        fail "systemctl --root enable fbcanvas.service failed in the root"
    [ -L "$link" ] || fail "enabling in the root made no $link"
    : > "$shims/calls"
    dpkg --root="$root" --force-script-chrootless --remove "$package" >/dev/null ||
        fail "dpkg --root --remove $package failed"
    [ ! -e "$link" ] && [ ! -L "$link" ] || fail "prerm left $link in the root"
    grep -qx "systemctl --root=$root disable fbcanvas.service" "$shims/calls" ||
        fail "prerm did not disable the service in the root; calls: $(cat "$shims/calls")"
    expect_only_root_calls "$root" prerm
}
