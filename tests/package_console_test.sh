#!/usr/bin/env bash
# What a console carries, and the upgrade from before the split, in a minimal Debian 12 root
# (mmdebstrap --variant=minbase, cached as a tarball) where Debian's own apt and dpkg run in a
# chroot, maintainer scripts and all:
#  1. apt-get install ./fbcanvas_VERSION_ARCH.deb alone adds at most 15 packages and less than
#     2 MB (the packages' Installed-Size, and the root's own growth), nothing of FFmpeg, Little
#     CMS, WebP or libfbcanvas; the figures are printed.
#  2. Purged again, the layout of 0.1.0 is installed (rebuilt here from these packages: fbcanvas
#     0.1.0 held /usr/bin/fbcanvas-send and depended on libfbcanvas0 and the media libraries),
#     enabled, and then `apt-get install ./fbcanvas_*.deb ./fbcanvas-send_*.deb
#     ./libfbcanvas0_*.deb` of this version upgrades it: each package at this version, the sender
#     owned by fbcanvas-send and the new one, running, the service still enabled.
#  3. Back at 0.1.0, dpkg alone refuses fbcanvas-send beside that fbcanvas (Breaks) and, allowed
#     to deconfigure it, takes /usr/bin/fbcanvas-send over (Replaces).
# Needs root (chroot, and a root file system whose files keep their owners) and Debian's mirror
# (mmdebstrap, apt-get update); the packages' dependencies come from the package root test's
# cache where it has them.
# Usage: tests/package_console_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
arch=$(dpkg --print-architecture)
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root: apt and dpkg run in a chroot of a Debian root"
for tool in mmdebstrap dpkg-deb unshare; do
    command -v $tool >/dev/null || fail "$tool is missing (tools/install-deps vm)"
done
debs=()
for name in fbcanvas fbcanvas-send libfbcanvas0; do
    debs+=("$build/${name}_${version}_${arch}.deb")
    [ -f "${debs[-1]}" ] || fail "no ${debs[-1]}: build the package target first"
done

cache=${FBCANVAS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fbcanvas}
mkdir -p "$cache"
minimal=(--variant=minbase --dpkgopt='path-exclude=/usr/share/man/*'
         --dpkgopt='path-exclude=/usr/share/locale/*')
key=$(echo "${minimal[*]} $arch" | sha256sum | cut -c1-16)
tarball=$cache/debian-12-minbase-$key.tar
if [ ! -f "$tarball" ]; then
    echo "making the minimal Debian 12 root with mmdebstrap (once; cached in $cache)"
    mmdebstrap --format=tar "${minimal[@]}" bookworm "$tarball.new" </dev/null >/dev/null 2>&1 ||
        fail "mmdebstrap ${minimal[*]} bookworm failed"
    mv "$tarball.new" "$tarball"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root"
tar -C "$root" -xf "$tarball"
# No service starts in the chroot.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/debs"
cp "${debs[@]}" "$root/debs/"

# Runs COMMAND with sh in the root, with /dev and /proc, in a mount namespace of its own (nothing
# mounted stays behind).
in_root() {
    unshare --mount --fork sh -c 'mount --rbind /dev "$1/dev" && mount -t proc proc "$1/proc" &&
        exec chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        LC_ALL=C.UTF-8 sh -c "$2"' in_root "$root" "$1"
}
installed() { in_root "dpkg-query -W -f '\${db:Status-Abbrev} \${Package} \${Installed-Size}\n'" |
              awk '$1 == "ii" {print $2, $3}' | sort; }
# Disk use of the root in KiB, without apt's lists and downloads.
disk_use() { du -sk --exclude="$root/var/lib/apt/lists" --exclude="$root/var/cache/apt" \
             --exclude="$root/debs" "$root" | cut -f1; }

in_root "apt-get -q update" >"$work/update.log" 2>&1 || fail "apt-get update in the root: $(cat "$work/update.log")"
before=$(installed)
before_disk=$(disk_use)
in_root "apt-get install -y ./debs/fbcanvas_${version}_${arch}.deb" >"$work/install.log" 2>&1 ||
    fail "apt-get install fbcanvas in the minimal root failed: $(cat "$work/install.log")"
added=$(comm -13 <(echo "$before") <(installed))
count=$(grep -c . <<<"$added" || true)
size=$(awk '{s += $2} END {print s + 0}' <<<"$added")
grown=$(( $(disk_use) - before_disk ))
echo "fbcanvas alone in a minimal Debian 12 root of $(wc -l <<<"$before") packages: packages added $count," \
    "their Installed-Size $size KiB, the root grown by $grown KiB:"
sed 's/^/  /' <<<"$added"
grep -qE '^fbcanvas ' <<<"$added" || fail "fbcanvas is not among what was installed: $added"
media=$(grep -E '^(libav|libsw|liblcms|libwebp|libfbcanvas|libsdl|libx11|libpulse)' <<<"$added" || true)
[ -z "$media" ] || fail "installing fbcanvas brought media or display libraries: $media"
[ "$count" -le 15 ] || fail "fbcanvas added $count packages, more than 15"
[ "$size" -lt 2048 ] || fail "fbcanvas added $size KiB of Installed-Size, not under 2 MB"
[ "$grown" -lt 2048 ] || fail "the root grew by $grown KiB with fbcanvas, not under 2 MB"
in_root "apt-get purge -y --autoremove fbcanvas" >"$work/purge.log" 2>&1 || fail "apt-get purge --autoremove fbcanvas: $(cat "$work/purge.log")"
[ "$(installed)" = "$before" ] || fail "after the purge (with what it alone brought) the root holds other packages than before"

# 0.1.0's layout, made from this version's packages: fbcanvas with the server, its helpers and
# /usr/bin/fbcanvas-send (a stand-in that says it is 0.1.0's), depending on exactly libfbcanvas0
# 0.1.0 and on what the sender needs; libfbcanvas0 0.1.0 with the library named for 0.1.0.
old=0.1.0
fixture=$work/fixture
mkdir "$fixture"
dpkg-deb -R "$build/fbcanvas_${version}_${arch}.deb" "$fixture/fbcanvas"
dpkg-deb -R "$build/libfbcanvas0_${version}_${arch}.deb" "$fixture/libfbcanvas0"
printf '#!/bin/sh\necho "fbcanvas-send %s"\n' "$old" > "$fixture/fbcanvas/usr/bin/fbcanvas-send"
chmod 755 "$fixture/fbcanvas/usr/bin/fbcanvas-send"
send_depends=$(dpkg-deb -f "$build/fbcanvas-send_${version}_${arch}.deb" Depends |
               sed "s/libfbcanvas0 (= [^)]*)/libfbcanvas0 (= $old)/")
sed -i "s/^Version: .*/Version: $old/; s/^Depends: .*/Depends: $send_depends/; /^Installed-Size:/d" \
    "$fixture/fbcanvas/DEBIAN/control"
rm -f "$fixture/fbcanvas/DEBIAN/md5sums"
lib=$(find "$fixture/libfbcanvas0" -name "libfbcanvas.so.$version")
mv "$lib" "${lib%"$version"}$old"
ln -sf "libfbcanvas.so.$old" "$(dirname "$lib")/libfbcanvas.so.0"
sed -i "s/^Version: .*/Version: $old/; /^Installed-Size:/d" "$fixture/libfbcanvas0/DEBIAN/control"
sed -i "s/(= $version)/(= $old)/" "$fixture/libfbcanvas0/DEBIAN/shlibs"
rm -f "$fixture/libfbcanvas0/DEBIAN/md5sums"
for name in fbcanvas libfbcanvas0; do
    dpkg-deb --root-owner-group -b "$fixture/$name" "$root/debs/${name}_${old}_${arch}.deb" >/dev/null
done

# The sender's libraries, from the package root test's cache where it has them (apt fetches the
# rest).
if [ -d "$cache/$arch/debs" ]; then
    cp "$cache/$arch/debs/"*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
fi
in_root "apt-get install -y ./debs/fbcanvas_${old}_${arch}.deb ./debs/libfbcanvas0_${old}_${arch}.deb" \
    >"$work/old.log" 2>&1 || fail "installing $old's layout failed: $(tail -20 "$work/old.log")"
old_added=$(comm -13 <(echo "$before") <(installed))
echo "$old's layout (the server with the sender) added $(grep -c . <<<"$old_added") packages," \
    "their Installed-Size $(awk '{s += $2} END {print s + 0}' <<<"$old_added") KiB"
[ "$(in_root 'fbcanvas-send')" = "fbcanvas-send $old" ] || fail "$old's fbcanvas-send is not installed"
# Enabled as a user would (the minimal root has no systemd of its own: the host's systemctl makes
# the same link).
systemctl --root="$root" enable fbcanvas.service >/dev/null 2>&1 || fail "systemctl --root enable fbcanvas"

upgrade="apt-get install -y ./debs/fbcanvas_${version}_${arch}.deb ./debs/fbcanvas-send_${version}_${arch}.deb ./debs/libfbcanvas0_${version}_${arch}.deb"
in_root "$upgrade" >"$work/upgrade.log" 2>&1 ||
    fail "the upgrade from $old ($upgrade) failed:"$'\n'"$(tail -30 "$work/upgrade.log")"
for name in fbcanvas fbcanvas-send libfbcanvas0; do
    status=$(in_root "dpkg-query -W -f '\${Status} \${Version}' $name")
    [ "$status" = "install ok installed $version" ] || fail "after the upgrade $name is '$status'"
done
owner=$(in_root "dpkg -S /usr/bin/fbcanvas-send")
[ "$owner" = "fbcanvas-send: /usr/bin/fbcanvas-send" ] || fail "after the upgrade dpkg -S says '$owner'"
# The help read whole before it is searched: grep -q stops reading at the first line, and a help
# longer than one write would end with SIGPIPE.
help=$(in_root "fbcanvas-send --help" 2>&1) && grep -q '^usage: fbcanvas-send' <<<"$help" ||
    fail "after the upgrade fbcanvas-send is not the new sender: $(head -3 <<<"$help")"
[ -x "$root/usr/bin/fbcanvas" ] && [ "$(in_root 'dpkg -S /usr/bin/fbcanvas')" = "fbcanvas: /usr/bin/fbcanvas" ] ||
    fail "after the upgrade /usr/bin/fbcanvas is not fbcanvas's"
[ -L "$root/etc/systemd/system/dev-fb0.device.wants/fbcanvas.service" ] ||
    fail "the upgrade disabled the service"
audit=$(in_root "dpkg --audit")
[ -z "$audit" ] || fail "dpkg --audit after the upgrade: $audit"

# apt orders the upgrade so that fbcanvas lets go of the file before fbcanvas-send takes it, which
# works even without Breaks and Replaces; dpkg in the other order needs both. Back to 0.1.0, then
# fbcanvas-send unpacked first: refused while that fbcanvas is configured (Breaks), and with
# --auto-deconfigure it takes the file over (Replaces) instead of failing on it.
in_root "apt-get install -y --allow-downgrades ./debs/fbcanvas_${old}_${arch}.deb ./debs/libfbcanvas0_${old}_${arch}.deb fbcanvas-send-" \
    >"$work/downgrade.log" 2>&1 || fail "the way back to $old failed: $(tail -20 "$work/downgrade.log")"
[ "$(in_root 'fbcanvas-send')" = "fbcanvas-send $old" ] || fail "$old's fbcanvas-send is not back"
out=$(in_root "dpkg --unpack ./debs/fbcanvas-send_${version}_${arch}.deb" 2>&1) &&
    fail "dpkg unpacked fbcanvas-send $version beside a configured fbcanvas $old (no Breaks?): $out"
grep -q 'breaks fbcanvas' <<<"$out" || fail "dpkg refused fbcanvas-send for another reason: $out"
[ "$(in_root 'fbcanvas-send')" = "fbcanvas-send $old" ] || fail "the refused unpack changed fbcanvas-send"
out=$(in_root "dpkg --auto-deconfigure --unpack ./debs/fbcanvas-send_${version}_${arch}.deb" 2>&1) ||
    fail "dpkg --auto-deconfigure --unpack fbcanvas-send $version over fbcanvas $old failed (no Replaces?): $out"
owner=$(in_root "dpkg -S /usr/bin/fbcanvas-send")
[ "$owner" = "fbcanvas-send: /usr/bin/fbcanvas-send" ] || fail "after dpkg --unpack, dpkg -S says '$owner'"
echo "the upgrade from $old ($upgrade) moved /usr/bin/fbcanvas-send to fbcanvas-send $version;" \
    "dpkg alone refuses it beside a configured fbcanvas $old, and takes the file over once allowed"
