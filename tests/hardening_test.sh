#!/usr/bin/env bash
# Every program and library in the Debian packages this build made is hardened as Debian builds
# its own (dpkg-buildflags' hardening=+all): a position-independent executable, read-only
# relocations resolved at start (RELRO, BIND_NOW), the stack protector, and fortified libc calls.
# Read from the ELF files with readelf; hardening-check, where installed, must agree.
# Usage: tests/hardening_test.sh BUILD_DIR VERSION [ARCH]   (default: this machine's architecture)
set -euo pipefail
build=$1
version=$2
arch=${3:-$(dpkg --print-architecture)}
fail() { echo "FAIL: $*"; exit 1; }
command -v readelf >/dev/null || fail "readelf is missing (binutils)"

debs=("$build/fbcanvas_${version}_${arch}.deb")
for name in fbcanvas-send libfbcanvas0 python3-fbcanvas; do
    for deb in "$build/${name}_${version}_${arch}.deb" "$build/${name}_${version}_all.deb"; do
        [ -f "$deb" ] && debs+=("$deb")
    done
done
[ -f "${debs[0]}" ] || fail "no ${debs[0]}: the debian_package test builds it"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done

# The Python module is built with the same flags, but every libc call it makes copies into
# memory whose size the compiler cannot know (std::string and std::vector inside pybind11), so
# no call can be fortified and none shows as __*_chk.
no_fortifiable_calls='/usr/lib/python3/dist-packages/fbcanvas.*.so'

checked=0 failures=()
while IFS= read -r -d '' file; do
    head -c 4 "$file" | grep -q $'\x7fELF' || continue
    name=${file#"$root"}
    header=$(readelf -hW "$file")
    dynamic=$(readelf -dW "$file")
    segments=$(readelf -lW "$file")
    symbols=$(readelf --dyn-syms -W "$file")
    missing=()
    grep -q 'Type:.*DYN' <<<"$header" || missing+=("position-independent (ELF type $(sed -n 's/^ *Type: *//p' <<<"$header"))")
    grep -q 'GNU_RELRO' <<<"$segments" || missing+=("RELRO")
    grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || missing+=("BIND_NOW")
    # A program: PIE flag set. A library or module has no entry point of its own to check.
    if [[ $name == */bin/* || $name == */libexec/* ]]; then
        grep -Eq '\(FLAGS_1\).*PIE' <<<"$dynamic" || missing+=("PIE flag")
    fi
    grep -q '__stack_chk_fail' <<<"$symbols" || missing+=("stack protector (__stack_chk_fail)")
    # Fortified calls show as __*_chk; a file whose calls need none has nothing to show.
    fortify=--nofortify
    # shellcheck disable=SC2053
    if [[ $name == $no_fortifiable_calls ]]; then
        :
    elif fortify='' && grep -Eq ' (memcpy|memmove|memset|strcpy|strncpy|snprintf|sprintf|vsnprintf|read|printf|fprintf)@' <<<"$symbols" &&
        ! grep -q '__[a-z_]*_chk@' <<<"$symbols"; then
        missing+=("fortified libc calls (__*_chk)")
    fi
    if command -v hardening-check >/dev/null; then
        report=$(hardening-check --nocfprotection ${fortify} "$file" 2>&1 || true)
        refused=$(grep ': no' <<<"$report" | grep -v '(ignored)' || true)
        if [ -n "$refused" ]; then missing+=("hardening-check: $(tr -s ' ' <<<"$refused" | tr '\n' ';')"); fi
    fi
    checked=$((checked + 1))
    if [ ${#missing[@]} -gt 0 ]; then
        failures+=("$name lacks: $(IFS=,; echo "${missing[*]}")")
    else
        echo "hardened: $name"
    fi
done < <(find "$root" -type f -print0)

[ "$checked" -gt 0 ] || fail "no ELF file in ${debs[*]}"
if [ ${#failures[@]} -gt 0 ]; then
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
fi
echo "all $checked ELF files of ${#debs[@]} packages hardened"
