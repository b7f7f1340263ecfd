#!/usr/bin/env bash
# tools/install-deps on a machine where nothing is installed yet: each package is named once in
# its message and asked of apt-get once, however many groups share it. dpkg, dpkg-query, apt-get
# and id are stand-ins that record what they are asked.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
mkdir "$fake/bin" "$fake/tmp"
cat >"$fake/bin/dpkg" <<'FAKE'
#!/bin/sh
case "$1" in --print-architecture) echo amd64 ;; --print-foreign-architectures) echo arm64 ;; esac
FAKE
printf '#!/bin/sh\nexit 1\n' >"$fake/bin/dpkg-query"
printf '#!/bin/sh\necho "$*" >>"%s/apt-get.log"\n' "$fake" >"$fake/bin/apt-get"
printf '#!/bin/sh\necho 0\n' >"$fake/bin/id"
chmod +x "$fake/bin/"*

fail() { echo "install-deps_test: $*" >&2; exit 1; }
for groups in "" "build test vm arm64" "test vm" "build build"; do
    rm -f "$fake/apt-get.log"
    # shellcheck disable=SC2086
    said=$(PATH="$fake/bin:$PATH" TMPDIR="$fake/tmp" "$top/tools/install-deps" $groups 2>&1) ||
        fail "groups '${groups:-default}' failed: $said"
    listed=$(sed -n 's/^install-deps: installing //p' <<<"$said" | tr ' ' '\n')
    [ -n "$listed" ] || fail "groups '${groups:-default}': no 'installing' line in: $said"
    twice=$(sort <<<"$listed" | uniq -d | tr '\n' ' ')
    [ -z "$twice" ] || fail "groups '${groups:-default}' name these more than once: $twice"
    [ "$(grep -c '^install-deps:' <<<"$said")" -eq 1 ] || fail "more than one line: $said"
    asked=$(grep ' install ' "$fake/apt-get.log" | tr ' ' '\n' | grep -v '^-' | grep -v '^install$' |
        grep -vx 'DPkg::Lock::Timeout=600')
    [ "$(sort <<<"$asked")" = "$(sort <<<"$listed")" ] ||
        fail "groups '${groups:-default}': apt-get was asked for another list: $asked"
done
echo "install-deps names and installs each package once"
