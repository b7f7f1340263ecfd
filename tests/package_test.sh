#!/usr/bin/env bash
# The Debian packages: Debian's file name with the project's version, the server under /usr/bin,
# the unit under /lib/systemd/system naming /usr/bin/fbcanvas, the copyright file, dependencies
# from dpkg-shlibdeps on the C and C++ runtime alone, maintainer scripts that never enable or
# start the service, and no lintian error or warning but those overridden with a reason;
# installed and removed with dpkg --root, it leaves the running system alone. Beside it
# fbcanvas-send (the sender, which takes /usr/bin/fbcanvas-send over from an fbcanvas of before
# the split), libfbcanvas0, libfbcanvas-dev and python3-fbcanvas, each with its files, the
# library's shlibs and ldconfig trigger, and a dependency on exactly this libfbcanvas0.
# Usage: tests/package_test.sh BUILD_DIR VERSION [ARCH]   (default: this machine's architecture)
set -euo pipefail
build=$1
version=$2
arch=${3:-$(dpkg --print-architecture)}
deb=$build/fbcanvas_${version}_${arch}.deb
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "$0")/dpkg_root.sh"
for tool in dpkg-deb lintian; do
    command -v $tool >/dev/null || fail "$tool is missing (tools/install-deps test)"
done

rm -f "$deb"
cmake --build "$build" --target package >/dev/null
[ -f "$deb" ] || fail "no $deb after building the package target: $(ls "$build"/*.deb 2>/dev/null)"

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/fbcanvas ./usr/libexec/fbcanvas/fbcanvas-console \
    ./usr/libexec/fbcanvas/fbcanvas-bind-filter \
    ./lib/systemd/system/fbcanvas.service ./lib/udev/rules.d/70-fbcanvas.rules \
    ./usr/share/doc/fbcanvas/copyright ./usr/share/doc/fbcanvas/changelog.gz; do
    grep -qx -- "$f" <<<"$files" || fail "$f is not in the package; it holds: $files"
done
! grep -q '^\./usr/local' <<<"$files" || fail "the package installs under /usr/local"
! grep -qx './usr/bin/fbcanvas-send' <<<"$files" || fail "the server's package holds fbcanvas-send"

unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/fbcanvas.service)
grep -qx 'ExecStart=/usr/bin/fbcanvas' <<<"$unit" || fail "the unit's ExecStart is not /usr/bin/fbcanvas"
grep -qx 'BindsTo=dev-fb0.device' <<<"$unit" || fail "the unit is not bound to dev-fb0.device"
rule=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/udev/rules.d/70-fbcanvas.rules)
grep -qx 'SUBSYSTEM=="graphics", KERNEL=="fb0", TAG+="systemd"' <<<"$rule" ||
    fail "the udev rule does not tag fb0 for systemd"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is $(dpkg-deb -f "$deb" Version)"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture is not $arch"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6; do
    grep -q "\b$lib (>=" <<<"$depends" || fail "Depends lacks $lib from dpkg-shlibdeps: $depends"
done
# A console carries the server alone: the C and C++ runtime (and libsystemd0, should the server
# ever use it), nothing of FFmpeg, Little CMS, WebP, Highway's libhwy or the library.
for name in $(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g'); do
    case "$name" in
    libc6 | libstdc++6 | libgcc-s1 | libsystemd0) ;;
    *) fail "fbcanvas depends on $name, beyond the C and C++ runtime: $depends" ;;
    esac
done

control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control"
# Only a service already running is restarted (on upgrade); nothing is enabled or started.
if grep -vE '^\s*#' "$control/postinst" | sed 's/try-restart//g' |
    grep -E '\b(enable|start|restart|reenable)\b'; then
    fail "postinst enables or starts the service"
fi
grep -q 'deb-systemd-invoke try-restart fbcanvas.service' "$control/postinst" ||
    fail "postinst does not restart a running service on upgrade"
grep -q 'deb-systemd-invoke stop fbcanvas.service' "$control/prerm" || fail "prerm does not stop the service"
grep -q 'systemctl --no-reload disable fbcanvas.service' "$control/prerm" || fail "prerm does not disable the service"

# Into an empty root with dpkg --root (DPKG_ROOT set for the scripts; the dependencies are not
# there), enabled in it, then removed: only the root's files change.
root=$(mktemp -d) shims=""
trap 'rm -rf "$control" "$root" "$shims"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: > "$root/var/lib/dpkg/status"
[ "$arch" = "$(dpkg --print-architecture)" ] || dpkg --root="$root" --add-architecture "$arch"
use_systemctl_shims
dpkg --root="$root" --force-script-chrootless --force-depends --install "$deb" >/dev/null 2>&1 ||
    fail "dpkg --root --install $deb failed"
expect_only_root_calls "$root" postinst
check_removal_in_root "$root" "fbcanvas:$arch"
# Removed from the running system (DPKG_ROOT empty), prerm disables the service there.
: > "$shims/calls"
DPKG_ROOT= sh "$control/prerm" remove
grep -qx "systemctl --no-reload disable fbcanvas.service" "$shims/calls" ||
    fail "prerm remove did not disable the service on the running system; calls: $(cat "$shims/calls")"


multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
exact="libfbcanvas0 (= $version)"
library_debs=()
# package: its files (one a line)
declare -A holds=(
    [fbcanvas-send]="./usr/bin/fbcanvas-send
./usr/share/doc/fbcanvas-send/copyright
./usr/share/doc/fbcanvas-send/changelog.gz"
    [libfbcanvas0]="./usr/lib/$multiarch/libfbcanvas.so.0
./usr/share/doc/libfbcanvas0/copyright"
    [libfbcanvas-dev]="./usr/lib/$multiarch/libfbcanvas.so
./usr/include/fbcanvas/canvas.h
./usr/lib/$multiarch/pkgconfig/fbcanvas.pc
./usr/lib/$multiarch/cmake/fbcanvas/fbcanvas-config.cmake
./usr/share/doc/libfbcanvas-dev/copyright"
    [python3-fbcanvas]="./usr/lib/python3/dist-packages/fbcanvas.cpython-311-$multiarch.so
./usr/share/doc/python3-fbcanvas/copyright")
# FBCANVAS_PACKAGES: the packages the build makes (python3-fbcanvas not under the sanitizers).
for name in ${FBCANVAS_PACKAGES:-fbcanvas fbcanvas-send libfbcanvas0 libfbcanvas-dev python3-fbcanvas}; do
    [ "$name" != fbcanvas ] || continue
    d=$build/${name}_${version}_${arch}.deb
    [ -f "$d" ] || fail "no $d after building the package target"
    library_debs+=("$d")
    files=$(dpkg-deb -c "$d" | awk '{print $6}')
    while read -r f; do
        grep -qx -- "$f" <<<"$files" || fail "$f is not in $name; it holds: $files"
    done <<<"${holds[$name]}"
    [ "$(dpkg-deb -f "$d" Architecture)" = "$arch" ] || fail "$name's Architecture is not $arch"
    if [ "$name" != libfbcanvas0 ]; then
        grep -qF "$exact" <<<"$(dpkg-deb -f "$d" Depends)" || fail "$name does not depend on $exact"
    fi
done
# The sender: the media libraries from dpkg-shlibdeps, and the file it takes over from an fbcanvas
# of before the split (0.1.0 held /usr/bin/fbcanvas-send), as Debian policy 7.6.1 asks.
send_deb=$build/fbcanvas-send_${version}_${arch}.deb
send_depends=$(dpkg-deb -f "$send_deb" Depends)
for lib in libavformat59 libavcodec59 libswscale6 liblcms2-2; do
    grep -q "\b$lib (>=" <<<"$send_depends" || fail "fbcanvas-send's Depends lacks $lib: $send_depends"
done
for field in Breaks Replaces; do
    [ "$(dpkg-deb -f "$send_deb" $field)" = "fbcanvas (<< 0.2.0~)" ] ||
        fail "fbcanvas-send's $field is '$(dpkg-deb -f "$send_deb" $field)', not 'fbcanvas (<< 0.2.0~)'"
done
dpkg --compare-versions "$version" ge 0.2.0~ ||
    fail "version $version is below 0.2.0~, where fbcanvas-send's Breaks would hold against fbcanvas itself"
lib_depends=$(dpkg-deb -f "$build/libfbcanvas0_${version}_${arch}.deb" Depends)
grep -q '\blibstdc++6 (>=' <<<"$lib_depends" || fail "libfbcanvas0's Depends lacks libstdc++6: $lib_depends"
dpkg-deb -e "$build/libfbcanvas0_${version}_${arch}.deb" "$control/lib"
grep -qx "libfbcanvas 0 libfbcanvas0 (= $version)" "$control/lib/shlibs" || fail "libfbcanvas0's shlibs is wrong"
grep -qx 'activate-noawait ldconfig' "$control/lib/triggers" || fail "libfbcanvas0 has no ldconfig trigger"

# lintian leaves scratch files in TMPDIR: give it a folder that goes with the others.
mkdir "$control/lintian"
report=$(TMPDIR=$control/lintian lintian "$deb" "${library_debs[@]}" 2>&1 || true)
if grep -qE '^(E|W):' <<<"$report"; then fail "lintian errors or warnings:"$'\n'"$report"; fi
echo "$report"
# Each tag a package overrides has its reason in a comment above it.
for d in "$deb" "${library_debs[@]}"; do
    name=$(dpkg-deb -f "$d" Package)
    overrides=$(dpkg-deb --fsys-tarfile "$d" | tar -xO "./usr/share/lintian/overrides/$name" 2>/dev/null) ||
        continue
    awk -v name="$name" '/^#/ {reason = 1; next} /^$/ {reason = 0; next}
        !reason {print "the override \"" $0 "\" of " name " has no reason"; bad = 1}
        END {exit bad}' <<<"$overrides" || fail "lintian overrides without a reason"
done
echo "package $deb is sound"
