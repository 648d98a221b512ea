option(TALVIO_PCH "Precompile the headers most of our sources include" ON)

# Compiler settings for our own targets: warnings are errors, and no fused
# multiply-add contraction anywhere, because several algorithms must give
# bit-exact results. g++ 12 reports a false mismatched-new-delete on Asio's
# coroutine frames (they are allocated and freed through Asio's own
# recycling allocator), so that one warning is off.
function(talvio_target_options target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
    -ffp-contract=off)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The warnings are held to g++'s judgement (the product's compiler); the
    # clang build of the fuzz targets reports its own without failing.
    target_compile_options(${target} PRIVATE -Werror -Wno-mismatched-new-delete)
    # g++ 12's flow warnings misfire inside libstdc++'s string code (a
    # string built by concatenation "out of bounds"); outside a precompiled
    # header they are hidden as system-header warnings, inside one they are
    # not. They still print, but don't fail the build.
    if(TALVIO_PCH)
      target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=stringop-overflow
        -Wno-error=stringop-overread -Wno-error=restrict)
    endif()
  endif()
endfunction()

# Precompiled headers. The standard library, Asio's coroutine headers and
# nlohmann-json are parsed by most of our translation units, and GoogleTest
# by every test file; parsing them once per target instead of once per file
# takes a good part of a fresh build's compile time away. The fuzz build
# (clang) goes without.
set(TALVIO_PCH_HEADERS
  <utility> <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view>
  <thread> <vector>
  <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp>)
function(talvio_precompile target)
  if(TALVIO_PCH AND NOT TALVIO_BUILD_FUZZ)
    target_precompile_headers(${target} PRIVATE ${TALVIO_PCH_HEADERS} ${ARGN})
  endif()
endfunction()
# Libraries built with the same flags share one header instead of each
# building its own (each costs as much as compiling a large file).
function(talvio_precompile_like target donor)
  if(TALVIO_PCH AND NOT TALVIO_BUILD_FUZZ)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

# The test files themselves are compiled with light optimisation: most of
# their compile time is code generation for GoogleTest and coroutine
# templates, and the code they test is built as the product is, in its
# libraries.
set(TALVIO_TEST_OPT -O1 CACHE STRING "Optimisation of the test programs' own files")

# One test program per folder below `root`: root/json/*.cpp becomes the
# program `${prefix}-json-tests`, registered with CTest as `${prefix}-json`.
# New folders and files are picked up on the next build. A non-empty
# TALVIO_TEST_SUITES keeps only the suites it names.
function(talvio_test_suites root prefix)
  if(TALVIO_BUILD_FUZZ)
    return()  # the fuzz build has its own targets only
  endif()
  # Every test program shares one precompiled header, built once by a holder
  # with the first root's libraries (the same flags and definitions).
  set(pch "talvio-tests-pch")
  if(TALVIO_PCH AND NOT TARGET ${pch})
    add_library(${pch} OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch_holder.cpp")
    talvio_target_options(${pch})
    target_link_libraries(${pch} PRIVATE ${ARGN} GTest::gtest GTest::gmock)
    talvio_precompile(${pch} <gtest/gtest.h> <gmock/gmock.h>)
    target_compile_options(${pch} PRIVATE ${TALVIO_TEST_OPT})
  endif()
  file(GLOB areas LIST_DIRECTORIES true CONFIGURE_DEPENDS "${root}/*")
  foreach(area IN LISTS areas)
    if(NOT IS_DIRECTORY "${area}")
      continue()
    endif()
    get_filename_component(name "${area}" NAME)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${area}/*.cpp")
    if(NOT TALVIO_TEST_SOUND_SERVER)
      # Those that play or capture through the sound server are named so.
      list(FILTER sources EXCLUDE REGEX "/pulse_[^/]*_test\\.cpp$")
      if(name STREQUAL "sound_server")
        continue()
      endif()
    endif()
    if(NOT sources)
      continue()
    endif()
    if(TALVIO_TEST_SUITES AND NOT "${prefix}-${name}" IN_LIST TALVIO_TEST_SUITES)
      continue()
    endif()
    set(exe "${prefix}-${name}-tests")
    add_executable(${exe} ${sources})
    talvio_target_options(${exe})
    target_compile_options(${exe} PRIVATE ${TALVIO_TEST_OPT})
    target_include_directories(${exe} PRIVATE "${root}")
    target_link_libraries(${exe} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
    if(TALVIO_PCH)
      target_precompile_headers(${exe} REUSE_FROM ${pch})
    endif()
    target_compile_definitions(${exe} PRIVATE
      TALVIO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TALVIO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${prefix}-${name} COMMAND ${exe} --gtest_brief=1)
    set_tests_properties(${prefix}-${name} PROPERTIES TIMEOUT 900)
  endforeach()
endfunction()
