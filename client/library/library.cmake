# libfbcanvas (shared, soname libfbcanvas.so.0): the fbcanvas:: API of include/fbcanvas over the
# whole pipeline of fbcanvas_client, which fbcanvas-send links too. The version script exports
# the API as FBCANVAS_0 and the pipeline as a private node of this release (see fbcanvas.map).
set_target_properties(fbcanvas_client fbcanvas_wire fbcanvas_picture fbcanvas_batched
                      PROPERTIES POSITION_INDEPENDENT_CODE ON)
set(FBCANVAS_SOVERSION 0)
file(READ library/fbcanvas.map fbcanvas_map_text)
string(REPLACE "@V@" "${PROJECT_VERSION}" fbcanvas_map_text "${fbcanvas_map_text}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/fbcanvas.map "${fbcanvas_map_text}")

add_library(fbcanvas_shared SHARED library/canvas.cpp library/text_picture.cpp)
set_target_properties(fbcanvas_shared PROPERTIES
  OUTPUT_NAME fbcanvas EXPORT_NAME fbcanvas VERSION ${PROJECT_VERSION} SOVERSION ${FBCANVAS_SOVERSION}
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  LINK_DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/fbcanvas.map)
target_include_directories(fbcanvas_shared PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                                  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(fbcanvas_shared PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,fbcanvas_client>)
target_link_options(fbcanvas_shared PRIVATE -Wl,--version-script=${CMAKE_CURRENT_BINARY_DIR}/fbcanvas.map)
# Every symbol resolved at link time; not under the sanitizers, whose runtime clang links into the
# program alone.
if(NOT FBCANVAS_SANITIZE)
  target_link_options(fbcanvas_shared PRIVATE -Wl,--no-undefined)
endif()
add_library(fbcanvas::fbcanvas ALIAS fbcanvas_shared)

# On Debian the library goes to the multiarch folder (/usr/lib/x86_64-linux-gnu).
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(FBCANVAS_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(FBCANVAS_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
set(FBCANVAS_LIBDIR ${FBCANVAS_LIBDIR} PARENT_SCOPE)
install(TARGETS fbcanvas_shared EXPORT fbcanvas-targets
        LIBRARY DESTINATION ${FBCANVAS_LIBDIR} COMPONENT libfbcanvas0 NAMELINK_SKIP)
install(TARGETS fbcanvas_shared LIBRARY DESTINATION ${FBCANVAS_LIBDIR} COMPONENT libfbcanvas-dev
        NAMELINK_ONLY)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/fbcanvas DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT libfbcanvas-dev)

# pkg-config fbcanvas and find_package(fbcanvas). The .pc file is written at install time, so that
# it names the prefix actually installed to (/usr in the package).
set(FBCANVAS_PREFIX "@FBCANVAS_PREFIX@") # filled in at install time
configure_file(library/fbcanvas.pc.in ${CMAKE_CURRENT_BINARY_DIR}/fbcanvas.pc.in @ONLY)
install(CODE "
  set(FBCANVAS_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/fbcanvas.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/fbcanvas.pc\" @ONLY)
" COMPONENT libfbcanvas-dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/fbcanvas.pc DESTINATION ${FBCANVAS_LIBDIR}/pkgconfig
        COMPONENT libfbcanvas-dev)
include(CMakePackageConfigHelpers)
set(fbcanvas_cmake_dir ${FBCANVAS_LIBDIR}/cmake/fbcanvas)
install(EXPORT fbcanvas-targets NAMESPACE fbcanvas:: DESTINATION ${fbcanvas_cmake_dir}
        COMPONENT libfbcanvas-dev)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/fbcanvas-config.cmake
     "include(\${CMAKE_CURRENT_LIST_DIR}/fbcanvas-targets.cmake)\n")
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/fbcanvas-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/fbcanvas-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/fbcanvas-config-version.cmake
        DESTINATION ${fbcanvas_cmake_dir} COMPONENT libfbcanvas-dev)
