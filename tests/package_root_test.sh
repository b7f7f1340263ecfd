#!/usr/bin/env bash
# The package of a foreign architecture installs with dpkg into a Debian root of that
# architecture, and its programs run there: a root holding only what the package depends on
# (Debian's own packages, fetched with apt-get download, cached, laid down and recorded in the
# root's dpkg database), then dpkg --root --install of the package, then the installed server
# and sender run under qemu-user with the root's own loader and libraries. Its maintainer scripts,
# run by dpkg --root with DPKG_ROOT set, leave the running system alone, and removal disables the
# service in the root.
# Usage: tests/package_root_test.sh BUILD_DIR VERSION ARCH   (ARCH: arm64)
set -euo pipefail
build=$1
version=$2
arch=$3
deb=$build/fbcanvas_${version}_${arch}.deb
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "$0")/dpkg_root.sh"
case "$arch" in
arm64) emulator=qemu-aarch64 ;;
*) fail "no emulator known for $arch" ;;
esac
command -v "$emulator" >/dev/null || fail "$emulator is missing (tools/install-deps $arch)"
cmake --build "$build" --target package >/dev/null
[ -f "$deb" ] || fail "no $deb after building the package target"

cache=${FBCANVAS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fbcanvas}/$arch/debs
mkdir -p "$cache"
root=$(mktemp -d)
shims=""
trap 'rm -rf "$root" "$shims"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: > "$root/var/lib/dpkg/status"
dpkg --root="$root" --add-architecture "$arch"

# The names in a package's Depends and Pre-Depends (first of each set of alternatives).
depends() { dpkg-deb -f "$1" Depends Pre-Depends | sed 's/^[A-Za-z-]*: //' | tr ',' '\n' |
            sed 's/|.*//; s/(.*)//; s/:any//; s/ //g' | grep -v '^$' || true; }

# Every package the package needs, each laid down in the root and recorded as installed there.
# Their maintainer scripts are not run: they would need the root's own shell, of the other
# architecture.
declare -A done=()
queue=($(depends "$deb"))
while [ ${#queue[@]} -gt 0 ]; do
    name=${queue[0]}
    queue=("${queue[@]:1}")
    [ -z "${done[$name]:-}" ] || continue
    done[$name]=1
    wanted=$(apt-cache show --no-all-versions "$name:$arch" 2>/dev/null | sed -n 's/^Version: //p')
    [ -n "$wanted" ] || fail "apt knows no $name:$arch (tools/install-deps $arch adds the architecture)"
    file=$(ls "$cache/${name}_"*"_$arch.deb" 2>/dev/null | head -1 || true)
    if [ -z "$file" ] || [ "$(dpkg-deb -f "$file" Version)" != "$wanted" ]; then
        rm -f "$cache/${name}_"*"_$arch.deb"
        (cd "$cache" && apt-get download -q "$name:$arch=$wanted" >/dev/null 2>&1) ||
            fail "apt-get download $name:$arch=$wanted failed"
        file=$(ls -t "$cache/${name}_"*"_$arch.deb" | head -1)
    fi
    dpkg-deb -x "$file" "$root"
    { dpkg-deb -f "$file" | sed '1a Status: install ok installed'; echo; } >> "$root/var/lib/dpkg/status"
    list=$root/var/lib/dpkg/info/$name:$arch.list
    [ "$(dpkg-deb -f "$file" Multi-Arch)" = same ] || list=$root/var/lib/dpkg/info/$name.list
    dpkg-deb -c "$file" | awk '{print $6}' | sed 's|^\./|/|; s|/$||; s|^$|/.|' > "$list"
    queue+=($(depends "$file"))
done

use_systemctl_shims
dpkg --root="$root" --force-script-chrootless --install "$deb" >/dev/null ||
    fail "dpkg --root --install $deb failed"
expect_only_root_calls "$root" postinst
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' "fbcanvas:$arch")
[ "$status" = "install ok installed $version" ] || fail "fbcanvas:$arch is '$status' in the root"
for f in usr/bin/fbcanvas usr/bin/fbcanvas-send usr/libexec/fbcanvas/fbcanvas-console \
    usr/libexec/fbcanvas/fbcanvas-bind-filter lib/systemd/system/fbcanvas.service; do
    [ -f "$root/$f" ] || fail "/$f is not installed in the root"
done

# The installed server, in a network of its own (port 5005 free) and without a framebuffer:
# its failure report, from the root's libraries.
out=$(unshare --net "$emulator" -L "$root" "$root/usr/bin/fbcanvas" 2>/dev/null) && status=0 || status=$?
[ "$out" = "Error: cannot open framebuffer device." ] && [ "$status" = 1 ] ||
    fail "the installed server said '$out' with status $status"
"$emulator" -L "$root" "$root/usr/bin/fbcanvas-send" --help | grep -q '^usage: fbcanvas-send' ||
    fail "the installed fbcanvas-send does not run"
check_removal_in_root "$root" "fbcanvas:$arch"
echo "package $deb installs, runs and is removed in an $arch root (with ${!done[*]})"
