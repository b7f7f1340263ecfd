# The sender's and the library's packages beside fbcanvas, one CPack component each. Each
# package's own libraries come from dpkg-shlibdeps; libfbcanvas0 itself is not installed where
# dpkg-shlibdeps looks, so it is found in the build folder and each package that links it depends
# on exactly this release: fbcanvas-send binds to the library's private symbol node, which changes
# with every release. fbcanvas, the server, links none of them.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL fbcanvas fbcanvas-send libfbcanvas0 libfbcanvas-dev)
if(TARGET fbcanvas_python)
  list(APPEND CPACK_COMPONENTS_ALL python3-fbcanvas)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
set(fbcanvas_exact "libfbcanvas0 (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_FBCANVAS_PACKAGE_NAME fbcanvas)
# Each package's description starts with its own synopsis: the project's summary is the
# fbcanvas package's alone (left unset, CPack prepends it to no package).
set(CPACK_DEBIAN_FBCANVAS_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)

# Up to 0.1.0 the fbcanvas package held /usr/bin/fbcanvas-send: the file moves here, and an
# fbcanvas of before the move cannot stay beside this package (Debian policy 7.6.1).
set(fbcanvas_split_version 0.2.0~)
set(CPACK_DEBIAN_FBCANVAS-SEND_PACKAGE_NAME fbcanvas-send)
set(CPACK_DEBIAN_FBCANVAS-SEND_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FBCANVAS-SEND_PACKAGE_DEPENDS "${fbcanvas_exact}")
set(CPACK_DEBIAN_FBCANVAS-SEND_PACKAGE_BREAKS "fbcanvas (<< ${fbcanvas_split_version})")
set(CPACK_DEBIAN_FBCANVAS-SEND_PACKAGE_REPLACES "fbcanvas (<< ${fbcanvas_split_version})")
set(CPACK_DEBIAN_FBCANVAS-SEND_DESCRIPTION
    "paint fbcanvas framebuffer canvases over UDP (sender)\n"
    "fbcanvas-send paints pictures, GIFs, video files, screens and cameras, fills\n"
    "and test cards onto fbcanvas servers, one screen or a wall of them: each\n"
    "pixel exactly in its cheapest record, moving pictures as what changed since\n"
    "the last frame, paced. It opens its input with FFmpeg's libraries.\n"
    "\n"
    "The server, for the console that shows the canvas, is in fbcanvas.")

set(CPACK_DEBIAN_LIBFBCANVAS0_PACKAGE_NAME libfbcanvas0)
set(CPACK_DEBIAN_LIBFBCANVAS0_PACKAGE_SECTION libs)
# Text is drawn in any font the machine has; these give it most scripts and colour emoji.
set(CPACK_DEBIAN_LIBFBCANVAS0_PACKAGE_SUGGESTS "fonts-noto-core, fonts-noto-color-emoji")
# Its shlibs file names this release exactly (= VERSION), for the private symbol node.
file(WRITE ${PROJECT_BINARY_DIR}/dist/libfbcanvas0/shlibs
     "libfbcanvas 0 libfbcanvas0 (= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_LIBFBCANVAS0_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/deb/libfbcanvas0/triggers
    ${PROJECT_BINARY_DIR}/dist/libfbcanvas0/shlibs)
set(CPACK_DEBIAN_LIBFBCANVAS0_DESCRIPTION
    "paint fbcanvas framebuffer canvases over UDP (library)\n"
    "libfbcanvas sends pictures to fbcanvas servers, one screen or a wall of them:\n"
    "each pixel exactly in its cheapest record, moving pictures as what changed\n"
    "since the last frame, paced and in batched sends.")

set(CPACK_DEBIAN_LIBFBCANVAS-DEV_PACKAGE_NAME libfbcanvas-dev)
set(CPACK_DEBIAN_LIBFBCANVAS-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBFBCANVAS-DEV_PACKAGE_ARCHITECTURE ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
set(CPACK_DEBIAN_LIBFBCANVAS-DEV_PACKAGE_DEPENDS "${fbcanvas_exact}")
set(CPACK_DEBIAN_LIBFBCANVAS-DEV_DESCRIPTION
    "paint fbcanvas framebuffer canvases over UDP (development files)\n"
    "The headers of libfbcanvas (fbcanvas/canvas.h), its link library and the\n"
    "files that pkg-config fbcanvas and CMake's find_package(fbcanvas) read.")

set(CPACK_DEBIAN_PYTHON3-FBCANVAS_PACKAGE_NAME python3-fbcanvas)
set(CPACK_DEBIAN_PYTHON3-FBCANVAS_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON3-FBCANVAS_PACKAGE_DEPENDS
    "${fbcanvas_exact}, python3 (>= 3.11~), python3 (<< 3.12), python3-numpy")
set(CPACK_DEBIAN_PYTHON3-FBCANVAS_PACKAGE_RECOMMENDS python3-pil)
set(CPACK_DEBIAN_PYTHON3-FBCANVAS_DESCRIPTION
    "paint fbcanvas framebuffer canvases over UDP (Python module)\n"
    "The fbcanvas module paints NumPy arrays and Pillow images onto fbcanvas\n"
    "servers through libfbcanvas: fbcanvas.Canvas(host) and fbcanvas.Wall(file).")

foreach(component FBCANVAS-SEND LIBFBCANVAS0 LIBFBCANVAS-DEV PYTHON3-FBCANVAS)
  string(JOIN "" CPACK_DEBIAN_${component}_DESCRIPTION ${CPACK_DEBIAN_${component}_DESCRIPTION})
endforeach()

# Every package carries the copyright file and changelog that Debian asks of it.
foreach(package fbcanvas-send libfbcanvas0 libfbcanvas-dev python3-fbcanvas)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/copyright ${PROJECT_BINARY_DIR}/dist/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package})
endforeach()

# The lintian tags that stay, each with its reason (dist/deb/lintian/PACKAGE).
foreach(package fbcanvas fbcanvas-send libfbcanvas0)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/lintian/${package}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${package})
endforeach()
