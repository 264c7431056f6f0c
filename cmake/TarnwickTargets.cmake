# Shared compile settings, attached per target (never as global flag strings).

add_library(tarnwick_options INTERFACE)
target_compile_options(tarnwick_options INTERFACE -Wall -Wextra)
# Warnings stop the build only where we choose: the project's scripts and CI
# turn this on; a user's or packager's compiler and flags must not fail on a
# new warning the code cannot help.
if(TARNWICK_WERROR)
  target_compile_options(tarnwick_options INTERFACE -Werror)
endif()
target_include_directories(tarnwick_options INTERFACE ${PROJECT_SOURCE_DIR})

if(TARNWICK_SANITIZE STREQUAL "address")
  # GCC's maybe-uninitialized analysis gives false positives on instrumented
  # code (std::regex, std::function); the sanitizer checks the real thing.
  target_compile_options(tarnwick_options INTERFACE
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
      $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(tarnwick_options INTERFACE -fsanitize=address,undefined)
elseif(TARNWICK_SANITIZE STREQUAL "thread")
  target_compile_options(tarnwick_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tarnwick_options INTERFACE -fsanitize=thread)
elseif(NOT TARNWICK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARNWICK_SANITIZE must be empty, 'address' or 'thread'")
endif()

# tarnwick_add_library(name SOURCES ... [DEPS ...])
function(tarnwick_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC tarnwick_options ${ARG_DEPS})
endfunction()

# One test executable per tests/<layer>/test_*.cpp, each registered with CTest.
# RUNS names programs the tests start, so they are built first.
function(tarnwick_add_tests layer)
  cmake_parse_arguments(ARG "" "" "DEPS;RUNS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/test_*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${layer}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE tarnwick_test_support ${ARG_DEPS})
    if(ARG_RUNS)
      add_dependencies(${target} ${ARG_RUNS})
    endif()
    gtest_discover_tests(${target}
        TEST_PREFIX "${layer}."
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${layer})
  endforeach()
endfunction()
