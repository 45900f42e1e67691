# What `cmake --install` puts under the prefix, and the .deb that CPack builds from it.
# Nothing installed refers back to the build tree: the skin is embedded in the program,
# catalogues are found beside it (bin/../share/locale), snapshots and the log go to the
# user's folders.
set(PELMAR_APP_ID org.pelmar.Pelmar)
set(PELMAR_LICENSE "GPL-3.0-or-later")
# The date of the release named by the version, not of the build, so that two builds of
# one release install the same metainfo.
set(PELMAR_RELEASE_DATE "2026-12-21")
# Where the project is published; the metainfo's home page and screenshot point there.
# The default is a reserved name that never resolves: a distributor sets the real one.
set(PELMAR_HOMEPAGE "https://pelmar.example" CACHE STRING "Home page named in the metainfo")
set(dist ${CMAKE_SOURCE_DIR}/dist)

install(TARGETS pelmar pelmar-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${dist}/${PELMAR_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${dist}/${PELMAR_APP_ID}.mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
        RENAME ${PELMAR_APP_ID}.xml)
configure_file(${dist}/${PELMAR_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/dist/${PELMAR_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dist/${PELMAR_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

foreach(size 16 24 32 48 64 128 256)
  install(FILES ${dist}/icons/${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${PELMAR_APP_ID}.png)
endforeach()
install(FILES ${dist}/icons/scalable.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${PELMAR_APP_ID}.svg)

# Manual pages are roff written by hand; the version and date are filled in here.
foreach(page pelmar.1 pelmar-tool.1)
  configure_file(${dist}/man/${page}.in ${CMAKE_BINARY_DIR}/dist/man/${page} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/dist/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

set(docdir ${CMAKE_INSTALL_DATADIR}/doc/pelmar)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/docs/DEPENDENCIES.md DESTINATION ${docdir})
install(FILES ${dist}/deb/copyright DESTINATION ${docdir})

# The .deb: `cmake --build build --target package`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Pelmar developers <pelmar@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "player for .av recordings of recording devices")
set(CPACK_PACKAGE_DESCRIPTION "Pelmar plays the .av recordings that recording devices write
(H.264 video, AMR-NB speech), seeks in them, survives damaged files and saves
snapshots as JPEG files. pelmar-tool reports on recordings and decodes them
from the command line.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_LICENSE ${PELMAR_LICENSE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The fonts the labels need (Latin and Chinese) are found at run time through fontconfig.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${dist}/deb/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY pelmar)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
