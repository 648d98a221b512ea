# The Qt desktop app `talvio` (built as desktop/talvio in the build folder):
# our thin web-view framework (framework/), the Linux platform facilities
# (platform/linux/) and the entry point. Nothing here enters
# talvio-desktop-lib, which stays free of Qt.
find_package(Qt6 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel)
find_package(X11 REQUIRED)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)

include(${PROJECT_SOURCE_DIR}/config/identity.cmake)
include(${PROJECT_SOURCE_DIR}/config/page-policy.cmake)

# --- The page files and their policy -------------------------------------
# The built page (ui/dist) when it exists, otherwise our stand-in page.
if(EXISTS ${PROJECT_SOURCE_DIR}/ui/dist/index.html)
  set(TALVIO_PAGE_DIR ${PROJECT_SOURCE_DIR}/ui/dist)
else()
  set(TALVIO_PAGE_DIR ${PROJECT_SOURCE_DIR}/config/fallback-page)
  message(STATUS "talvio: ui/dist is not built; embedding the stand-in page")
endif()

# Base64 of the bytes given as hex digits (for the CSP hash source).
function(talvio_hex_to_base64 hex out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(i 0)
  while(i LESS length)
    math(EXPR left "${length} - ${i}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${i} ${take} chunk)
    # Pad the group to three bytes, remember how many characters are real.
    if(take EQUAL 6)
      set(chars 4)
    elseif(take EQUAL 4)
      set(chunk "${chunk}00")
      set(chars 3)
    else()
      set(chunk "${chunk}0000")
      set(chars 2)
    endif()
    math(EXPR value "0x${chunk}")
    foreach(shift 18 12 6 0)
      if(chars GREATER 0)
        math(EXPR index "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 char)
        string(APPEND result "${char}")
        math(EXPR chars "${chars} - 1")
      else()
        string(APPEND result "=")
      endif()
    endforeach()
    math(EXPR i "${i} + ${take}")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# Embeds the page in `dir` as `out`: every file copied, and the host page
# with the policy (naming its script by hash) as its first head element, so
# that it is in force before the script element is read. Files are
# rewritten only when their content changed, so that configuring again with
# the same page re-packs and re-links nothing. Sets `resources_var` to the
# files to embed and `csp_var` to the policy.
function(talvio_embed_page dir out resources_var csp_var)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/index.html)
  file(READ ${dir}/index.html host)
  string(REGEX MATCH "<script[^>]* src=\"(/assets/[^\"]+\\.js)\"" _script "${host}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "talvio: the host page ${dir}/index.html names no script under /assets/")
  endif()
  set(script ${CMAKE_MATCH_1})
  file(SHA256 ${dir}${script} script_sha256)
  talvio_hex_to_base64(${script_sha256} script_hash)
  set(csp
    "default-src ${TALVIO_CSP_DEFAULT_SRC}; script-src ${TALVIO_CSP_SCRIPT_SRC} 'sha256-${script_hash}'; style-src ${TALVIO_CSP_STYLE_SRC}; img-src ${TALVIO_CSP_IMG_SRC}; connect-src ${TALVIO_CSP_CONNECT_SRC}")
  file(GLOB_RECURSE stale RELATIVE ${out} ${out}/*)
  foreach(file IN LISTS stale)
    if(NOT file IN_LIST sources)
      file(REMOVE ${out}/${file})
    endif()
  endforeach()
  set(resources "")
  foreach(file IN LISTS sources)
    if(file STREQUAL "index.html")
      continue()
    endif()
    configure_file(${dir}/${file} ${out}/${file} COPYONLY)
    list(APPEND resources ${out}/${file})
  endforeach()
  string(FIND "${host}" "<head>" head)
  if(head LESS 0)
    message(FATAL_ERROR "talvio: the host page ${dir}/index.html has no <head>")
  endif()
  string(REPLACE "<head>"
    "<head>\n    <meta http-equiv=\"Content-Security-Policy\" content=\"${csp}\" />"
    host_with_policy "${host}")
  file(CONFIGURE OUTPUT ${out}/index.html CONTENT "${host_with_policy}" @ONLY)
  list(APPEND resources ${out}/index.html)
  set(${resources_var} ${resources} PARENT_SCOPE)
  set(${csp_var} "${csp}" PARENT_SCOPE)
  set(TALVIO_LAST_PAGE_SCRIPT ${script} PARENT_SCOPE)
endfunction()

set(TALVIO_PAGE_OUT ${CMAKE_BINARY_DIR}/page)
talvio_embed_page(${TALVIO_PAGE_DIR} ${TALVIO_PAGE_OUT} TALVIO_PAGE_RESOURCES TALVIO_CSP)
set(TALVIO_PAGE_SCRIPT ${TALVIO_LAST_PAGE_SCRIPT})
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/page-policy.txt CONTENT "${TALVIO_CSP}\n${TALVIO_PAGE_SCRIPT}\n" @ONLY)

# The stand-in page rides along with the real one: the window turns to it
# when the page's render process keeps dying at once.
set(TALVIO_FALLBACK_PAGE_OUT ${CMAKE_BINARY_DIR}/fallback-page)
set(TALVIO_FALLBACK_PAGE_RESOURCES "")
if(NOT TALVIO_PAGE_DIR STREQUAL ${PROJECT_SOURCE_DIR}/config/fallback-page)
  talvio_embed_page(${PROJECT_SOURCE_DIR}/config/fallback-page ${TALVIO_FALLBACK_PAGE_OUT}
    TALVIO_FALLBACK_PAGE_RESOURCES _fallback_csp)
endif()

# --- The app ---------------------------------------------------------------
file(GLOB_RECURSE TALVIO_APP_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/*.cpp)
file(GLOB_RECURSE TALVIO_APP_HEADERS CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/*.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/*.hpp)

# The framework and platform layers, shared by the program and its test
# builds; each program adds the entry point, the embedded files and its own
# build settings.
add_library(talvio-app-lib STATIC ${TALVIO_APP_SOURCES} ${TALVIO_APP_HEADERS})
set_target_properties(talvio-app-lib PROPERTIES AUTOMOC ON)
talvio_target_options(talvio-app-lib)
# The event sink has a member named emit, which Qt would otherwise take for
# its keyword macro.
target_compile_definitions(talvio-app-lib PUBLIC QT_NO_KEYWORDS)
target_include_directories(talvio-app-lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(talvio-app-lib PUBLIC talvio-desktop-lib Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebChannel
  X11::X11 PkgConfig::XCB)

function(talvio_add_app target settings)
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  talvio_target_options(${target})
  target_link_libraries(${target} PRIVATE talvio-app-lib ${settings} talvio-app-lib)
  qt_add_resources(${target} ${target}_page PREFIX /page BASE ${TALVIO_PAGE_OUT} FILES ${TALVIO_PAGE_RESOURCES})
  if(TALVIO_FALLBACK_PAGE_RESOURCES)
    qt_add_resources(${target} ${target}_fallback_page PREFIX /fallback-page BASE ${TALVIO_FALLBACK_PAGE_OUT}
      FILES ${TALVIO_FALLBACK_PAGE_RESOURCES})
  endif()
  qt_add_resources(${target} ${target}_framework PREFIX /framework BASE ${CMAKE_CURRENT_SOURCE_DIR}/src/framework
    FILES ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/bridge.js)
  qt_add_resources(${target} ${target}_icons PREFIX /icons BASE ${PROJECT_SOURCE_DIR}/config/icons
    FILES ${PROJECT_SOURCE_DIR}/config/icons/32x32.png ${PROJECT_SOURCE_DIR}/config/icons/128x128.png
          ${PROJECT_SOURCE_DIR}/config/icons/icon.png)
endfunction()

talvio_add_app(talvio talvio-release-settings)
set_target_properties(talvio PROPERTIES OUTPUT_NAME talvio)

include(${CMAKE_CURRENT_SOURCE_DIR}/install.cmake)
if(TALVIO_BUILD_UPDATE_TEST)
  include(${CMAKE_CURRENT_SOURCE_DIR}/update-test.cmake)
endif()

# The URL opener, with stand-ins for xdg-open (it needs Qt's core alone).
if(NOT TALVIO_BUILD_FUZZ AND (NOT TALVIO_TEST_SUITES OR "desktop-opener" IN_LIST TALVIO_TEST_SUITES))
  add_executable(desktop-opener-tests
    ${CMAKE_CURRENT_SOURCE_DIR}/platform-tests/xdg_opener_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/xdg_opener.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/web_process.cpp)
  talvio_target_options(desktop-opener-tests)
  target_include_directories(desktop-opener-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(desktop-opener-tests PRIVATE talvio-core Qt6::Core GTest::gtest_main)
  add_test(NAME desktop-opener COMMAND desktop-opener-tests --gtest_brief=1)
  set_tests_properties(desktop-opener PROPERTIES TIMEOUT 300)
endif()

# The exit hook, in a test program of its own (it forks and ends processes;
# it needs neither Qt nor the rest of the platform layer).
if(NOT TALVIO_BUILD_FUZZ AND (NOT TALVIO_TEST_SUITES OR "desktop-exit-hook" IN_LIST TALVIO_TEST_SUITES))
  add_executable(desktop-exit-hook-tests
    ${CMAKE_CURRENT_SOURCE_DIR}/platform-tests/exit_hook_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/exit_hook.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/x_io_error.cpp)
  talvio_target_options(desktop-exit-hook-tests)
  target_include_directories(desktop-exit-hook-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(desktop-exit-hook-tests PRIVATE talvio-core X11::X11 GTest::gtest_main)
  add_test(NAME desktop-exit-hook COMMAND desktop-exit-hook-tests --gtest_brief=1)
  set_tests_properties(desktop-exit-hook PROPERTIES TIMEOUT 300)
endif()
