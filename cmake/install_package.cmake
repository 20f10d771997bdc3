# Installation and the Debian package.
#
#   cmake --install build --prefix /usr/local
#   (cd build && cpack)       # imagestitching_<version>_<arch>.deb
#
# stitch and inspect go to bin/, the plug-in to lib/.../imagestitching/,
# where an installed stitch finds it relative to its own folder; the man
# page, the README and the example photos go with the documentation.
include(GNUInstallDirs)

install(TARGETS imagestitching LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/imagestitching
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET stitch)
  install(TARGETS stitch inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/stitch/stitch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME imagestitching)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stitch overlapping photos into one mosaic")
set(CPACK_PACKAGE_DESCRIPTION "An image-stitching plug-in for an imaging engine scripted in Lua 5.1, \
and stitch, a stand-alone host that stitches JPEG, PNG and TIFF photos (or whole folders of \
them) into a PNG, JPEG or TIFF mosaic from the command line.")
set(CPACK_PACKAGE_CONTACT "imagestitching developers <imagestitching@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_STRIP_FILES TRUE)
# The dependencies are those of the installed programs, found by
# dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
