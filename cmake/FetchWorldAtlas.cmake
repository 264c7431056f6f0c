# Fetches the built-in world's map data and unpacks it, run as a build step:
#
#   cmake -DPACKAGE=world-atlas@2.0.2 -DTARBALL=<dir>/world-atlas-2.0.2.tgz
#         -DCHECKSUMS=<repo>/cmake/world-atlas.sha256 -DOUT_DIR=<dir>
#         -DFILES=countries-50m.json,LICENSE -P FetchWorldAtlas.cmake
#
# The tarball comes from `npm pack` unless it is already there, and must
# match the SHA-256 kept in the repository: whatever npm hands out under that
# name, only the reviewed bytes are unpacked and installed.
foreach(var PACKAGE TARBALL CHECKSUMS OUT_DIR FILES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "FetchWorldAtlas: ${var} is not set")
  endif()
endforeach()

string(REPLACE "," ";" FILES "${FILES}")
get_filename_component(tarball_name "${TARBALL}" NAME)
get_filename_component(tarball_dir "${TARBALL}" DIRECTORY)
file(STRINGS "${CHECKSUMS}" lines)
set(expected "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9a-f]+)[ \t]+\\*?(.+)$")
    if(CMAKE_MATCH_2 STREQUAL tarball_name)
      set(expected "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
string(LENGTH "${expected}" expected_length)
if(NOT expected_length EQUAL 64)
  message(FATAL_ERROR "FetchWorldAtlas: ${CHECKSUMS} has no SHA-256 for ${tarball_name}")
endif()

if(NOT EXISTS "${TARBALL}")
  find_program(NPM npm)
  if(NOT NPM)
    message(FATAL_ERROR "FetchWorldAtlas: npm is needed to fetch ${PACKAGE} (Debian: apt install npm)")
  endif()
  file(MAKE_DIRECTORY "${tarball_dir}")
  message(STATUS "Fetching ${PACKAGE} with npm pack")
  execute_process(COMMAND ${NPM} pack --silent ${PACKAGE}
                  WORKING_DIRECTORY "${tarball_dir}"
                  RESULT_VARIABLE npm_result OUTPUT_QUIET)
  if(NOT npm_result EQUAL 0 OR NOT EXISTS "${TARBALL}")
    message(FATAL_ERROR "FetchWorldAtlas: npm pack ${PACKAGE} failed (${npm_result})")
  endif()
endif()

file(SHA256 "${TARBALL}" actual)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR
          "FetchWorldAtlas: SHA-256 mismatch for ${TARBALL}\n"
          "  expected ${expected} (${CHECKSUMS})\n"
          "  got      ${actual}\n"
          "Delete the file to fetch it again; if the package really changed, review it "
          "and update the checksum.")
endif()

set(unpack "${OUT_DIR}/.unpack")
file(REMOVE_RECURSE "${unpack}")
set(patterns)
foreach(name IN LISTS FILES)
  list(APPEND patterns "package/${name}")
endforeach()
file(ARCHIVE_EXTRACT INPUT "${TARBALL}" DESTINATION "${unpack}" PATTERNS ${patterns})
foreach(name IN LISTS FILES)
  if(NOT EXISTS "${unpack}/package/${name}")
    message(FATAL_ERROR "FetchWorldAtlas: ${tarball_name} has no ${name}")
  endif()
  file(COPY_FILE "${unpack}/package/${name}" "${OUT_DIR}/${name}")
endforeach()
file(REMOVE_RECURSE "${unpack}")
