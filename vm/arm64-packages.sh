# Debian's arm64 kernel and busybox for the arm64 VMs (sourced by vm/build-image and
# vm/build-debian): fetched with apt-get download (the arm64 architecture must be known to dpkg:
# tools/install-deps arm64) and kept, unpacked, in a cache folder; nothing is installed.

# The package NAME:arm64 unpacked in the cache; prints its folder. Once a new version is
# unpacked, the folders matching STALE (older versions) are removed.
unpacked() {
    local name=$1 stale=$2 version folder
    version=$(apt-cache show --no-all-versions "$name:arm64" 2>/dev/null | sed -n 's/^Version: //p')
    [ -n "$version" ] || {
        echo "$(basename "$0"): apt knows no $name:arm64 (tools/install-deps arm64 adds the architecture)" >&2
        return 1
    }
    folder=$cache/$name-$version
    if [ ! -d "$folder" ]; then
        local download
        download=$(mktemp -d "$cache/download.XXXXXX")
        echo "$(basename "$0"): fetching $name $version (arm64)" >&2
        (cd "$download" && apt-get download -q "$name:arm64=$version" >/dev/null 2>&1) || {
            echo "$(basename "$0"): apt-get download $name:arm64=$version failed" >&2
            rm -rf "$download"
            return 1
        }
        dpkg-deb -x "$download"/*.deb "$download/root"
        mv "$download/root" "$folder"
        rm -rf "$download"
        for old in "$cache"/$stale; do
            [ "$old" = "$folder" ] || rm -rf "$old"
        done
    fi
    echo "$folder"
}

# Sets tree (the unpacked kernel package), kernel, version (the kernel's) and busybox (a static
# arm64 busybox), fetching what CACHE lacks.
arm64_kernel() {
    cache=$1
    mkdir -p "$cache"
    local image_package
    image_package=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
                    sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -1)
    [ -n "$image_package" ] || {
        echo "$(basename "$0"): apt knows no linux-image-arm64:arm64 (tools/install-deps arm64)" >&2
        return 1
    }
    tree=$(unpacked "$image_package" 'linux-image-*-arm64-*') || return 1
    busybox=$(unpacked busybox-static 'busybox-static-*')/bin/busybox || return 1
    kernel=$(ls "$tree"/boot/vmlinuz-* | head -1)
    version=${kernel##*/vmlinuz-}
    # The package leaves the module index to its install script; made once here instead.
    [ -f "$tree/lib/modules/$version/modules.dep" ] || depmod -b "$tree" "$version"
}
