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
if(MINGW)
  # mingw-w64 declares the POSIX re-entrant time functions (localtime_r) only
  # when asked for POSIX.
  target_compile_definitions(tarnwick_options INTERFACE _POSIX_C_SOURCE=200809L)
endif()

if(TARNWICK_SANITIZE STREQUAL "address")
  # GCC's maybe-uninitialized analysis gives false positives on instrumented
  # code (std::regex, std::function); the sanitizer checks the real thing.
  # No vptr check: it probes an object's type information through a pipe,
  # which a program at its descriptor limit (the descriptor-limit tests run
  # the exporter with 24) cannot make, and then reports a valid object as
  # having an invalid type. A freed object is AddressSanitizer's to find.
  target_compile_options(tarnwick_options INTERFACE
      -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
      -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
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
# RUNS names programs the tests start, so they are built first. Files named
# test_*_linux.cpp state Linux-only behaviour and are left out of a Windows
# build; test_*_win32.cpp state Windows behaviour and are built only there.
# WIN32_ENVIRONMENT lists NAME=value entries the layer's tests get in a
# Windows build; SKIP names test files (without .cpp) this build leaves out,
# ONLY the files it takes (all when not given), so a file can be registered
# again with an environment of its own.
function(tarnwick_add_tests layer)
  cmake_parse_arguments(ARG "" "" "DEPS;RUNS;WIN32_ENVIRONMENT;SKIP;ONLY" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/test_*.cpp)
  if(ARG_ONLY)
    list(JOIN ARG_ONLY "|" only)
    list(FILTER sources INCLUDE REGEX "/(${only})\\.cpp$")
  endif()
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  foreach(skip IN LISTS ARG_SKIP)
    list(FILTER sources EXCLUDE REGEX "/${skip}\\.cpp$")
  endforeach()
  # A cross build lists its tests when CTest runs (through the emulator), so
  # building needs no Wine.
  if(CMAKE_CROSSCOMPILING)
    set(discovery_mode PRE_TEST)
  else()
    set(discovery_mode POST_BUILD)
  endif()
  set(environment "")
  if(WIN32 AND ARG_WIN32_ENVIRONMENT)
    set(environment ENVIRONMENT "${ARG_WIN32_ENVIRONMENT}")
  endif()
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
        DISCOVERY_MODE ${discovery_mode}
        PROPERTIES LABELS ${layer} ${environment})
  endforeach()
endfunction()
