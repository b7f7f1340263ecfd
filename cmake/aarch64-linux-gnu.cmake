# Cross build for 64-bit Arm Linux with Debian's aarch64-linux-gnu toolchain, on an amd64 host:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Libraries come from Debian's arm64 packages installed beside the host's (multiarch, e.g.
# libgtest-dev:arm64); programs built here run on the host under qemu-aarch64 user emulation, which
# is how ctest runs the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and libraries of the target only: the cross toolchain's own tree, and the arm64 multiarch
# folders under /usr. Programs (cmake, pkg-config, qemu) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Programs run with the loader and libraries of the host's arm64 multiarch packages (libc6:arm64
# and the rest). Not with `-L /usr/aarch64-linux-gnu`: that loader is the toolchain's build of the
# C library, and beside the multiarch libc.so.6 of another build it hangs in the first
# pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
