# The Debian packages: cmake --build build --target package writes build/NAME_VERSION_ARCH.deb for
# fbcanvas (the server, its unit and helpers: what a console carries), fbcanvas-send (the sender,
# for the machines that paint), libfbcanvas0 (the library), libfbcanvas-dev (its headers, link
# and pkg-config and CMake files) and python3-fbcanvas (the Python module).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fbcanvas)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Seed 4b9d47e1 maintainers <maintainers@users.noreply.c-seed-4b9d47e1.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "framebuffer canvas that any host can paint over UDP")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "fbcanvas turns a Linux framebuffer console into a canvas: every UDP datagram\n"
    "sent to port 5005 carries a run of pixels, drawn at once into /dev/fb0,\n"
    "clipped to the screen and alpha-blended where asked.\n"
    "\n"
    "The package holds the server with a sandboxed systemd service, which is not\n"
    "enabled on installation. It needs only the C and C++ runtime. The sender,\n"
    "which paints pictures, video, fills and test cards, is in fbcanvas-send.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # fbcanvas_0.2.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FBCANVAS_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/deb/postinst ${PROJECT_SOURCE_DIR}/dist/deb/prerm
    ${PROJECT_SOURCE_DIR}/dist/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install rules see /usr as their prefix, so that the unit names /usr/bin/fbcanvas.
set(CPACK_SET_DESTDIR ON)
# The architecture is the host's (dpkg --print-architecture, CPack's default), or the target's
# when cross-compiling (a toolchain file may also set it).
if(CMAKE_CROSSCOMPILING AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: "
                        "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/library_packages.cmake)
include(CPack)
