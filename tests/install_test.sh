#!/usr/bin/env bash
# cmake --install puts the server, the sender, the console helper, the bind filter, the systemd
# unit and the udev rule under the prefix; the unit passes systemd-analyze verify, and
# systemd-analyze security (offline) rates it below 1.6 with a reason in its comments for each
# item still exposed.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/fbcanvas bin/fbcanvas-send libexec/fbcanvas/fbcanvas-console \
    libexec/fbcanvas/fbcanvas-bind-filter \
    lib/systemd/system/fbcanvas.service lib/udev/rules.d/70-fbcanvas.rules; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
grep -qx "ExecStart=$prefix/bin/fbcanvas" "$prefix/lib/systemd/system/fbcanvas.service" ||
    { echo "ExecStart does not name the installed server"; exit 1; }
grep -qx "ExecStartPre=+$prefix/libexec/fbcanvas/fbcanvas-console release" \
    "$prefix/lib/systemd/system/fbcanvas.service" || { echo "ExecStartPre does not release the console"; exit 1; }
grep -qx "ExecStopPost=+$prefix/libexec/fbcanvas/fbcanvas-console restore" \
    "$prefix/lib/systemd/system/fbcanvas.service" || { echo "ExecStopPost does not restore the console"; exit 1; }
grep -qx "ExecStartPre=+$prefix/libexec/fbcanvas/fbcanvas-bind-filter" \
    "$prefix/lib/systemd/system/fbcanvas.service" || { echo "ExecStartPre does not limit binding"; exit 1; }
for line in SupplementaryGroups=video SocketBindAllow=udp:5005 SocketBindDeny=any PrivateMounts=yes; do
    grep -qx "$line" "$prefix/lib/systemd/system/fbcanvas.service" || { echo "the unit lacks $line"; exit 1; }
done
unit=$prefix/lib/systemd/system/fbcanvas.service
systemd-analyze verify "$unit"

report=$(systemd-analyze security --offline=yes "$unit" 2>&1) ||
    { echo "systemd-analyze security failed: $report"; exit 1; }
score=$(sed -n 's/.*Overall exposure level for fbcanvas.service: \([0-9.]*\).*/\1/p' <<<"$report")
[ -n "$score" ] || { echo "no exposure level in: $report"; exit 1; }
awk -v s="$score" 'BEGIN { exit !(s < 1.6) }' ||
    { echo "exposure $score, expected below 1.6:"; grep '✗' <<<"$report"; exit 1; }
# Each exposed item, by its directive's name, has a comment line "#  NAME=  reason" in the unit.
for name in $(grep '^✗' <<<"$report" | awk '{print $2}' | sed 's/=.*//'); do
    grep -q "^#  $name= " "$unit" ||
        { echo "the unit does not say why $name= stays exposed:"; grep '✗' <<<"$report"; exit 1; }
done
echo "exposure $score; still exposed: $(grep '^✗' <<<"$report" | awk '{print $2}' | paste -sd' ')"
echo "installed and verified"
