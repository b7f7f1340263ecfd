#!/usr/bin/env bash
# The packages install with dpkg into a fresh Debian root of their architecture, and work there:
# a root holding only what they depend on (Debian's own packages, fetched with apt-get download,
# cached, laid down and recorded in the root's dpkg database), then dpkg --root --install of
# fbcanvas, fbcanvas-send, libfbcanvas0, libfbcanvas-dev and python3-fbcanvas; then the installed
# server and sender run, a C++ program built with `pkg-config --cflags --libs fbcanvas` against the root's
# headers and library runs, and the root's python3 imports fbcanvas. A foreign architecture runs
# under qemu-user with the root's own loader and libraries; the host's runs in a chroot (in a
# user namespace). Their maintainer scripts, run by dpkg --root with DPKG_ROOT set, leave the
# running system alone, and removal disables the service in the root.
# Usage: tests/package_root_test.sh BUILD_DIR VERSION ARCH   (ARCH: arm64 or the host's)
set -euo pipefail
build=$1
version=$2
arch=$3
deb=$build/fbcanvas_${version}_${arch}.deb
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "$0")/dpkg_root.sh"
ours=(fbcanvas fbcanvas-send libfbcanvas0 libfbcanvas-dev python3-fbcanvas)
native=0
case "$arch" in
"$(dpkg --print-architecture)") native=1 compiler=g++ ;;
arm64) emulator=qemu-aarch64 compiler=aarch64-linux-gnu-g++ ;;
*) fail "no emulator known for $arch" ;;
esac
[ "$native" = 1 ] || command -v "$emulator" >/dev/null || fail "$emulator is missing (tools/install-deps $arch)"
cmake --build "$build" --target package >/dev/null 2>&1 || fail "the package target failed"
debs=()
for name in "${ours[@]}"; do
    debs+=("$build/${name}_${version}_${arch}.deb")
    [ -f "${debs[-1]}" ] || fail "no ${debs[-1]} after building the package target"
done

cache=${FBCANVAS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fbcanvas}/$arch/debs
mkdir -p "$cache"
root=$(mktemp -d)
shims=""
trap 'rm -rf "$root" "$shims"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: > "$root/var/lib/dpkg/status"
[ "$native" = 1 ] || dpkg --root="$root" --add-architecture "$arch"
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
# Runs PROGRAM ARGS... of the root in it; with --no-net first, in a network of its own.
in_root() {
    local isolate=()
    if [ "$1" = --no-net ]; then isolate=(unshare --net); shift; fi
    if [ "$native" = 1 ]; then unshare ${isolate:+--net} --map-root-user chroot "$root" "$@"
    else "${isolate[@]}" "$emulator" -L "$root" "$root$1" "${@:2}"; fi
}

# The names in a package's Depends and Pre-Depends (first of each set of alternatives), from its
# control fields.
depends() { grep -E '^(Depends|Pre-Depends):' <<<"$1" | sed 's/^[A-Za-z-]*: //' | tr ',' '\n' |
            sed 's/|.*//; s/(.*)//; s/:any//; s/ //g' | grep -v '^$' || true; }

# "NAME VERSION ARCHITECTURE" of each record that apt-cache show prints.
records() { awk '/^Package: /{n=$2} /^Version: /{v=$2} /^Architecture: /{a=$2}
                 /^$/{if (n != "") print n, v, a; n=""} END{if (n != "") print n, v, a}'; }

# Every package the package needs, each laid down in the root and recorded as installed there.
# Their maintainer scripts are not run: they would need the root's own shell, of the other
# architecture. The needs are looked up a generation at a time, each with one apt-cache call
# (and one apt-get download for what the cache lacks): a call reads apt's whole package cache,
# which with a foreign architecture added costs a second or more.
declare -A done=() wanted=() file_arch=()
for name in "${ours[@]}"; do done[$name]=1; done
queue=()
for d in "${debs[@]}"; do queue+=($(depends "$(dpkg-deb -f "$d")")); done
while [ ${#queue[@]} -gt 0 ]; do
    generation=()
    for name in "${queue[@]}"; do
        [ -z "${done[$name]:-}" ] || continue
        done[$name]=1
        generation+=("$name")
    done
    queue=()
    [ ${#generation[@]} -gt 0 ] || break
    # A package of the architecture, or else one for all architectures (Architecture: all).
    while read -r name v a; do
        if [ "$a" = "$arch" ] || [ "$a" = all ]; then wanted[$name]=$v file_arch[$name]=$a; fi
    done < <(apt-cache show --no-all-versions "${generation[@]/%/:$arch}" 2>/dev/null | records)
    rest=()
    for name in "${generation[@]}"; do [ -n "${wanted[$name]:-}" ] || rest+=("$name"); done
    if [ ${#rest[@]} -gt 0 ]; then
        while read -r name v a; do
            if [ "$a" = all ]; then wanted[$name]=$v file_arch[$name]=all; fi
        done < <(apt-cache show --no-all-versions "${rest[@]}" 2>/dev/null | records)
    fi
    fetch=()
    for name in "${generation[@]}"; do
        [ -n "${wanted[$name]:-}" ] ||
            fail "apt knows no $name:$arch (tools/install-deps $arch adds the architecture)"
        file=$cache/${name}_${wanted[$name]//:/%3a}_${file_arch[$name]}.deb
        [ -f "$file" ] && continue
        rm -f "$cache/${name}_"*"_${file_arch[$name]}.deb"
        qualified=$name:$arch
        [ "${file_arch[$name]}" = all ] && qualified=$name
        fetch+=("$qualified=${wanted[$name]}")
    done
    if [ ${#fetch[@]} -gt 0 ]; then
        (cd "$cache" && apt-get download -q "${fetch[@]}" >/dev/null 2>&1) ||
            fail "apt-get download ${fetch[*]} failed"
    fi
    for name in "${generation[@]}"; do
        file=$cache/${name}_${wanted[$name]//:/%3a}_${file_arch[$name]}.deb
        [ -f "$file" ] || fail "apt-get download of $name ${wanted[$name]} made no $file"
        control=$(dpkg-deb -f "$file")
        dpkg-deb -x "$file" "$root"
        { sed '1a Status: install ok installed' <<<"$control"; echo; } >> "$root/var/lib/dpkg/status"
        list=$root/var/lib/dpkg/info/$name:$arch.list
        grep -qx 'Multi-Arch: same' <<<"$control" || list=$root/var/lib/dpkg/info/$name.list
        dpkg-deb -c "$file" | awk '{print $6}' | sed 's|^\./|/|; s|/$||; s|^$|/.|' > "$list"
        queue+=($(depends "$control"))
    done
done

# What update-alternatives would do in the maintainer scripts that are not run: Debian's BLAS and
# LAPACK (FFmpeg's libraries pull them in) are reached through such links.
for name in blas lapack; do
    target=usr/lib/$multiarch/$name/lib$name.so.3
    [ ! -e "$root/$target" ] || [ -e "$root/usr/lib/$multiarch/lib$name.so.3" ] ||
        ln -s "/$target" "$root/usr/lib/$multiarch/lib$name.so.3"
done

use_systemctl_shims
dpkg --root="$root" --force-script-chrootless --install "${debs[@]}" >/dev/null ||
    fail "dpkg --root --install ${debs[*]} failed"
expect_only_root_calls "$root" postinst
for name in "${ours[@]}"; do
    status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' "$name:$arch")
    [ "$status" = "install ok installed $version" ] || fail "$name:$arch is '$status' in the root"
done
for f in usr/bin/fbcanvas usr/bin/fbcanvas-send usr/libexec/fbcanvas/fbcanvas-console \
    usr/libexec/fbcanvas/fbcanvas-bind-filter lib/systemd/system/fbcanvas.service usr/lib/$multiarch/libfbcanvas.so.0 \
    usr/include/fbcanvas/canvas.h usr/lib/$multiarch/pkgconfig/fbcanvas.pc; do
    [ -f "$root/$f" ] || fail "/$f is not installed in the root"
done

# The installed server, in a network of its own (port 5005 free) and without a framebuffer:
# its failure report, from the root's libraries.
out=$(in_root --no-net /usr/bin/fbcanvas 2>/dev/null) && status=0 || status=$?
[ "$out" = "Error: cannot open framebuffer device." ] && [ "$status" = 1 ] ||
    fail "the installed server said '$out' with status $status"
# Its help read whole before it is searched: grep -q would stop reading at the first line, and a
# help longer than one write would end with SIGPIPE.
help=$(in_root /usr/bin/fbcanvas-send --help) && grep -q '^usage: fbcanvas-send' <<<"$help" ||
    fail "the installed fbcanvas-send does not run"

# A program of the library's user, built with what pkg-config says of the root's fbcanvas.pc.
mkdir -p "$root/tmp"
cat > "$root/tmp/user.cpp" <<'PROGRAM'
#include <fbcanvas/canvas.h>
#include <cstdio>
int main() {
    try {
        fbcanvas::canvas c("no-such-host.invalid");
    } catch (const fbcanvas::error &e) {
        std::printf("error: %s\n", e.what());
    }
    // Nothing listens on port 9: the kernel may report the refusal before paint() returns.
    fbcanvas::canvas c("127.0.0.1", 9);
    const uint8_t pixel[4] = {255, 0, 0, 255};
    try {
        c.paint({1, 1, 0, fbcanvas::layout::rgba, pixel});
    } catch (const fbcanvas::error &e) {
        if (e.reason() != fbcanvas::error::kind::refused) throw;
    }
    std::printf("%zu datagram\n", c.summary().datagrams);
}
PROGRAM
flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/usr/lib/$multiarch/pkgconfig" \
        pkg-config --cflags --libs fbcanvas) || fail "pkg-config knows no fbcanvas in the root"
grep -q -- "-lfbcanvas" <<<"$flags" || fail "pkg-config --libs fbcanvas says '$flags'"
"$compiler" -std=c++17 -o "$root/tmp/user" "$root/tmp/user.cpp" $flags \
    -Wl,-rpath-link,"$root/usr/lib/$multiarch" || fail "the C++ program does not build with: $flags"
out=$(in_root /tmp/user) || fail "the C++ program failed: $out"
grep -q '^error: cannot resolve no-such-host.invalid' <<<"$out" && grep -qx '1 datagram' <<<"$out" ||
    fail "the C++ program said: $out"

# The root's own python3 imports the module from /usr/lib/python3/dist-packages.
out=$(in_root /usr/bin/python3 -c "import fbcanvas; print(fbcanvas.__file__)" 2>&1) ||
    fail "python3 -c 'import fbcanvas' failed in the root: $out"
grep -q '^/usr/lib/python3/dist-packages/fbcanvas\.' <<<"${out#"$root"}" ||
    fail "python3 found fbcanvas at $out"
check_removal_in_root "$root" "fbcanvas:$arch"
for name in "${ours[@]}"; do unset "done[$name]"; done
echo "packages ${ours[*]} install, run and fbcanvas is removed again in an $arch root (with ${!done[*]})"
