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
  endif()
endfunction()

# One test program per folder below `root`: root/json/*.cpp becomes the
# program `${prefix}-json-tests`, registered with CTest as `${prefix}-json`.
# New folders and files are picked up on the next build. A non-empty
# TALVIO_TEST_SUITES keeps only the suites it names.
function(talvio_test_suites root prefix)
  if(TALVIO_BUILD_FUZZ)
    return()  # the fuzz build has its own targets only
  endif()
  file(GLOB areas LIST_DIRECTORIES true CONFIGURE_DEPENDS "${root}/*")
  foreach(area IN LISTS areas)
    if(NOT IS_DIRECTORY "${area}")
      continue()
    endif()
    get_filename_component(name "${area}" NAME)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${area}/*.cpp")
    if(NOT sources)
      continue()
    endif()
    if(TALVIO_TEST_SUITES AND NOT "${prefix}-${name}" IN_LIST TALVIO_TEST_SUITES)
      continue()
    endif()
    set(exe "${prefix}-${name}-tests")
    add_executable(${exe} ${sources})
    talvio_target_options(${exe})
    target_include_directories(${exe} PRIVATE "${root}")
    target_link_libraries(${exe} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE
      TALVIO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TALVIO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${prefix}-${name} COMMAND ${exe} --gtest_brief=1)
    set_tests_properties(${prefix}-${name} PROPERTIES TIMEOUT 900)
  endforeach()
endfunction()
