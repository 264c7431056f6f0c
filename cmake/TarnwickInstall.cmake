# Installation (cmake --install BUILD --prefix DIR) and the Debian package
# (cpack -G DEB in the same build tree).
#
#   bin/                                         tarnwick, tarnwick-cli, tarnwick-genstore
#   share/applications/tarnwick.desktop          menu entry of the dialog
#   share/icons/hicolor/scalable/apps/           its icon
#   share/man/man1/                              manual pages (gzip -9n)
#   share/doc/tarnwick/                          copyright (the licence), changelog
#   share/tarnwick/world/                        the built-in world map (world-atlas)

include(GNUInstallDirs)
# Documentation goes under the package's name, as Debian wants it, not the
# project's; a folder given with -DCMAKE_INSTALL_DOCDIR wins.
get_property(docdir_given CACHE CMAKE_INSTALL_DOCDIR PROPERTY VALUE)
if(docdir_given STREQUAL "")
  set(CMAKE_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwick")
endif()

set(TARNWICK_PACKAGE_CONTACT "The Tarnwick authors <tarnwick@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

install(TARGETS tarnwick-cli tarnwick-genstore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(man_pages tarnwick-cli.1 tarnwick-genstore.1)
if(TARNWICK_BUILD_APP)
  install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES packaging/tarnwick.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
  install(FILES packaging/tarnwick.svg
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
  list(APPEND man_pages tarnwick.1)
  # The map data the build fetched and checked, with its licence.
  install(FILES ${TARNWICK_WORLD_DIR}/countries-110m.json ${TARNWICK_WORLD_DIR}/countries-50m.json
                ${TARNWICK_WORLD_DIR}/countries-10m.json ${TARNWICK_WORLD_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwick/world)
endif()

# Manual pages and the changelog are installed compressed, as Debian wants
# them (-n: no name or time stamp inside, so the bytes are reproducible).
find_program(TARNWICK_GZIP gzip)
set(compressed_dir ${CMAKE_CURRENT_BINARY_DIR}/compressed)
set(compressed)
function(tarnwick_compressed source name out_var)
  if(TARNWICK_GZIP)
    add_custom_command(
        OUTPUT ${compressed_dir}/${name}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${compressed_dir}/${name}
        COMMAND ${TARNWICK_GZIP} -9nf ${compressed_dir}/${name}
        DEPENDS ${source}
        VERBATIM)
    set(${out_var} ${compressed_dir}/${name}.gz PARENT_SCOPE)
  else()
    set(${out_var} ${source} PARENT_SCOPE)
  endif()
endfunction()

foreach(page IN LISTS man_pages)
  tarnwick_compressed(${PROJECT_SOURCE_DIR}/docs/man/${page} ${page} file)
  list(APPEND compressed ${file})
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
tarnwick_compressed(${PROJECT_SOURCE_DIR}/packaging/changelog changelog file)
list(APPEND compressed ${file})
install(FILES ${file} DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_target(tarnwick_compressed_docs ALL DEPENDS ${compressed})

# The licence in Debian's machine-readable copyright format, made from
# LICENSE: its copyright line, and its permission text as the Expat
# licence's paragraph.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" copyright_line "${license_text}")
set(copyright_holders "${CMAKE_MATCH_1}")
string(FIND "${license_text}" "Permission is hereby granted" permission_at)
string(SUBSTRING "${license_text}" ${permission_at} -1 permission_text)
string(STRIP "${permission_text}" permission_text)
string(REPLACE "\n\n" "\n.\n" permission_text "${permission_text}")
string(REPLACE "\n" "\n " permission_text "${permission_text}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: Tarnwick\n"
     "\n"
     "Files: *\n"
     "Copyright: ${copyright_holders}\n"
     "License: Expat\n"
     " ${permission_text}\n")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack -G DEB: what the build above installs, under /usr. The dependencies
# come from the libraries the programs link (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Tarnwick authors")
set(CPACK_PACKAGE_CONTACT "${TARNWICK_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARNWICK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The map files' UTC times read the system's zone database, and WebP map
# tiles need Qt's image plugin (loaded at run time, so shlibdeps cannot see
# it); shlibdeps adds the libraries to this.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata, qt6-image-formats-plugins")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "export vehicle GPS tracks from per-day SQLite stores to CSV\n"
    "Tarnwick reads a store of per-day SQLite databases (files named like\n"
    "2020-02-25.dat, each with a drivingroute table) and writes the GPS track\n"
    "of one vehicle device over a range of days into one CSV file, decoding\n"
    "each fix's binary record into position, speed, mileage, fuel and parking\n"
    "time.\n"
    ".\n"
    "The package holds the export dialog (tarnwick), the same export for\n"
    "batch use (tarnwick-cli) and a generator of sample stores\n"
    "(tarnwick-genstore).")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
include(CPack)
