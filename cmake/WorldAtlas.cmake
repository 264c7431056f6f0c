# The built-in world under the track: Natural Earth's 1:110m, 1:50m and
# 1:10m land and countries as TopoJSON (drawn by zoom), from the npm package world-atlas, fetched at build
# time and checked against cmake/world-atlas.sha256 (FetchWorldAtlas.cmake).
# Nothing of it is committed; the build tree keeps the tarball, so a rebuild
# fetches nothing.
#
#   TARNWICK_WORLD_DIR      the unpacked files (the app reads them here in
#                           the build tree; installed to share/tarnwick/world)
#   TARNWICK_WORLD_TARBALL  the checked tarball
#   tarnwick_world_data     the target that makes them
set(TARNWICK_WORLD_PACKAGE world-atlas@2.0.2)
set(TARNWICK_WORLD_TARBALL ${CMAKE_BINARY_DIR}/downloads/world-atlas-2.0.2.tgz)
set(TARNWICK_WORLD_DIR ${CMAKE_BINARY_DIR}/share/tarnwick/world)
set(TARNWICK_WORLD_FILES countries-110m.json countries-50m.json countries-10m.json LICENSE)
set(world_outputs)
foreach(name IN LISTS TARNWICK_WORLD_FILES)
  list(APPEND world_outputs ${TARNWICK_WORLD_DIR}/${name})
endforeach()
string(JOIN "," world_files_arg ${TARNWICK_WORLD_FILES})
add_custom_command(
    OUTPUT ${world_outputs}
    COMMAND ${CMAKE_COMMAND} -DPACKAGE=${TARNWICK_WORLD_PACKAGE}
            -DTARBALL=${TARNWICK_WORLD_TARBALL}
            -DCHECKSUMS=${PROJECT_SOURCE_DIR}/cmake/world-atlas.sha256
            -DOUT_DIR=${TARNWICK_WORLD_DIR} -DFILES=${world_files_arg}
            -P ${PROJECT_SOURCE_DIR}/cmake/FetchWorldAtlas.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/FetchWorldAtlas.cmake
            ${PROJECT_SOURCE_DIR}/cmake/world-atlas.sha256
    COMMENT "Fetching and checking ${TARNWICK_WORLD_PACKAGE}"
    VERBATIM)
add_custom_target(tarnwick_world_data ALL DEPENDS ${world_outputs})
