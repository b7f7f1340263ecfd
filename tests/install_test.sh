#!/usr/bin/env bash
# cmake --install puts the server, the sender, the console helper, the systemd unit and the udev
# rule under the prefix, and the unit passes systemd-analyze verify (checked on a copy whose ExecStart is the built server, since
# verify looks for the binary on this machine).
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/fbcanvas bin/fbcanvas-send libexec/fbcanvas/fbcanvas-console \
    lib/systemd/system/fbcanvas.service lib/udev/rules.d/70-fbcanvas.rules; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
grep -qx "ExecStart=$prefix/bin/fbcanvas" "$prefix/lib/systemd/system/fbcanvas.service" ||
    { echo "ExecStart does not name the installed server"; exit 1; }
grep -qx "ExecStartPre=+$prefix/libexec/fbcanvas/fbcanvas-console release" \
    "$prefix/lib/systemd/system/fbcanvas.service" || { echo "ExecStartPre does not release the console"; exit 1; }
grep -qx "ExecStopPost=+$prefix/libexec/fbcanvas/fbcanvas-console restore" \
    "$prefix/lib/systemd/system/fbcanvas.service" || { echo "ExecStopPost does not restore the console"; exit 1; }
grep -qx "SupplementaryGroups=video" "$prefix/lib/systemd/system/fbcanvas.service"
systemd-analyze verify "$prefix/lib/systemd/system/fbcanvas.service"
echo "installed and verified"
