# build/env, for a shell to source (. build/env): the library, its headers and the Python module
# of this build tree, as the installed packages would give them, so that the examples and
# programs of one's own run from a clone. build/pkgconfig/fbcanvas.pc names this tree's headers
# and library, with the library's folder as the program's run path.
set(env_pkgconfig ${PROJECT_BINARY_DIR}/pkgconfig)
file(GENERATE OUTPUT ${env_pkgconfig}/fbcanvas.pc CONTENT
"libdir=$<TARGET_FILE_DIR:fbcanvas_shared>
includedir=${PROJECT_SOURCE_DIR}/include

Name: fbcanvas
Description: paint fbcanvas framebuffer canvases over UDP (the build tree ${PROJECT_BINARY_DIR})
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}
Libs: -L\${libdir} -Wl,-rpath,\${libdir} -lfbcanvas
")
set(env_python "")
if(FBCANVAS_PYTHON_MODULE_DIR)
  set(env_python "export PYTHONPATH=\"${FBCANVAS_PYTHON_MODULE_DIR}\${PYTHONPATH:+:\$PYTHONPATH}\"\n")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/env
"# . ${PROJECT_BINARY_DIR}/env: the fbcanvas library, its headers and its Python module from
# this build tree, for the examples (make -C examples, examples/clock.py) and programs of your own.
${env_python}export PKG_CONFIG_PATH=\"${env_pkgconfig}\${PKG_CONFIG_PATH:+:\$PKG_CONFIG_PATH}\"
")
