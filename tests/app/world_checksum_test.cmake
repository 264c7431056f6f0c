# The build step that fetches the built-in world: with the checked tarball
# it unpacks the map file; a tarball whose bytes differ from the checksum,
# or a checksum list without the tarball's name, fails with a message that
# says so and unpacks nothing. Runs on the tarball the build already
# fetched; nothing goes to the network.
#
#   cmake -DSCRIPT=... -DTARBALL=... -DCHECKSUMS=... -DWORK=... -P world_checksum_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/good" "${WORK}/bad" "${WORK}/unlisted")
get_filename_component(name "${TARBALL}" NAME)

function(run_fetch dir checksums out_result out_output)
  execute_process(
      COMMAND ${CMAKE_COMMAND} -DPACKAGE=world-atlas@2.0.2 -DTARBALL=${dir}/${name}
              -DCHECKSUMS=${checksums} -DOUT_DIR=${dir}/out -DFILES=countries-50m.json,LICENSE
              -P ${SCRIPT}
      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} "${result}" PARENT_SCOPE)
  # CMake wraps long messages: compare with the line breaks as spaces.
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

# The real tarball: unpacked, and the map file is the build's.
file(COPY_FILE "${TARBALL}" "${WORK}/good/${name}")
run_fetch("${WORK}/good" "${CHECKSUMS}" result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the checked tarball was refused:\n${output}")
endif()
file(SHA256 "${WORK}/good/out/countries-50m.json" unpacked)
file(SHA256 "${WORLD_FILE}" built)
if(NOT unpacked STREQUAL built)
  message(FATAL_ERROR "the unpacked map file differs from the build's")
endif()

# One byte more: refused before anything is unpacked.
file(COPY_FILE "${TARBALL}" "${WORK}/bad/${name}")
file(APPEND "${WORK}/bad/${name}" "x")
run_fetch("${WORK}/bad" "${CHECKSUMS}" result output)
if(result EQUAL 0 OR NOT output MATCHES "SHA-256 mismatch")
  message(FATAL_ERROR "a changed tarball was not refused (${result}):\n${output}")
endif()
if(EXISTS "${WORK}/bad/out/countries-50m.json")
  message(FATAL_ERROR "a changed tarball was unpacked")
endif()

# A checksum list that does not name the tarball.
file(WRITE "${WORK}/other.sha256"
     "032e7765f2ce00edaeafec23ff22bc3b77e42987c257da944cc585b452c05b97  other-1.0.0.tgz\n")
file(COPY_FILE "${TARBALL}" "${WORK}/unlisted/${name}")
run_fetch("${WORK}/unlisted" "${WORK}/other.sha256" result output)
if(result EQUAL 0 OR NOT output MATCHES "has no SHA-256 for ${name}")
  message(FATAL_ERROR "a tarball without a checksum was not refused (${result}):\n${output}")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "checked tarball unpacked; changed and unlisted tarballs refused")
