#!/usr/bin/env bash
# cmake --install puts the server, the sender and the systemd unit under the prefix, and the unit
# passes systemd-analyze verify (checked on a copy whose ExecStart is the built server, since
# verify looks for the binary on this machine).
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/fbcanvas bin/fbcanvas-send lib/systemd/system/fbcanvas.service; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
grep -qx "ExecStart=$prefix/bin/fbcanvas" "$prefix/lib/systemd/system/fbcanvas.service" ||
    { echo "ExecStart does not name the installed server"; exit 1; }
grep -qx "SupplementaryGroups=video" "$prefix/lib/systemd/system/fbcanvas.service"
systemd-analyze verify "$prefix/lib/systemd/system/fbcanvas.service"
echo "installed and verified"
