# The updater's build settings. The release values are the maker's; a build
# for tests sets its own on the command line or through the test programs.
set(TALVIO_UPDATE_ENDPOINT "https://talvio.app/download/desktop/latest.json" CACHE STRING
  "The https address of the update manifest")
# The committed key is a placeholder whose secret half was not kept: a
# program built with it can verify no update, so it looks for none.
set(TALVIO_UPDATE_PLACEHOLDER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTc4RDYyREJBRDlGQTRGMQpSV1R4cEordDIyS05sK3VmN3E4elp4Y2NLU3VTYlpuaVY5eGZCWVZObjd6NnIrbld1ZmxPd0VXRQo=")
set(TALVIO_UPDATE_PUBKEY "${TALVIO_UPDATE_PLACEHOLDER_PUBKEY}" CACHE STRING "The minisign public key updates are signed with (Base64 of the two-line key file)")
set(TALVIO_UPDATE_REQUIRE_SIGNED_VERSION ON CACHE BOOL
  "Accept an update only when its signature names the announced version")
# The largest update archive downloaded; the download ends as soon as the
# server announces or sends more. The whole program tree packs to a small
# fraction of it.
set(TALVIO_UPDATE_ARCHIVE_MAX_MIB "512" CACHE STRING "The largest update archive downloaded, in MiB")
if(NOT TALVIO_UPDATE_ARCHIVE_MAX_MIB MATCHES "^[1-9][0-9]*$" OR TALVIO_UPDATE_ARCHIVE_MAX_MIB GREATER 65536)
  message(FATAL_ERROR "talvio: TALVIO_UPDATE_ARCHIVE_MAX_MIB must be a whole number of MiB from 1 to 65536")
endif()

# The bytes of a Base64 text as hex digits in `out_var`, or "" in
# `error_var`'s place when it is not Base64 (padding only at the end, a
# length that is a multiple of four).
function(talvio_base64_to_hex text out_var error_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${text}" length)
  math(EXPR rest "${length} % 4")
  if(length EQUAL 0 OR NOT rest EQUAL 0 OR NOT text MATCHES "^[A-Za-z0-9+/]+(=|==)?$")
    set(${error_var} "it is not Base64" PARENT_SCOPE)
    return()
  endif()
  set(hex "")
  set(i 0)
  while(i LESS length)
    string(SUBSTRING "${text}" ${i} 4 group)
    set(value 0)
    set(pad 0)
    foreach(k 0 1 2 3)
      string(SUBSTRING "${group}" ${k} 1 char)
      if(char STREQUAL "=")
        set(index 0)
        math(EXPR pad "${pad} + 1")
      else()
        string(FIND "${alphabet}" "${char}" index)
      endif()
      math(EXPR value "(${value} << 6) | ${index}")
    endforeach()
    math(EXPR value "0x1000000 | ${value}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${value}" 3 6 bytes)
    math(EXPR keep "6 - 2 * ${pad}")
    string(SUBSTRING "${bytes}" 0 ${keep} bytes)
    string(APPEND hex "${bytes}")
    math(EXPR i "${i} + 4")
  endwhile()
  string(TOLOWER "${hex}" hex)
  set(${out_var} "${hex}" PARENT_SCOPE)
  set(${error_var} "" PARENT_SCOPE)
endfunction()

# Why `value` is not the Base64 of a two-line minisign public-key file
# ("untrusted comment: ..." and the Base64 of "Ed", the 8-byte key id and the
# 32-byte Ed25519 key), or "" in `problem_var` when it is one. The key's
# point itself is checked by the program when it starts.
function(talvio_check_minisign_public_key value problem_var)
  talvio_base64_to_hex("${value}" file_hex problem)
  if(problem)
    set(${problem_var} "${problem}" PARENT_SCOPE)
    return()
  endif()
  # Back to text, one byte at a time: a key file holds printable ASCII and
  # line breaks only.
  string(LENGTH "${file_hex}" hex_length)
  set(file_text "")
  set(i 0)
  while(i LESS hex_length)
    string(SUBSTRING "${file_hex}" ${i} 2 byte)
    math(EXPR code "0x${byte}")
    if(code EQUAL 10)
      string(APPEND file_text "\n")
    elseif(code EQUAL 13)
    elseif(code LESS 32 OR code GREATER 126)
      set(${problem_var} "its Base64 is not the text of a key file" PARENT_SCOPE)
      return()
    else()
      string(ASCII ${code} char)
      string(APPEND file_text "${char}")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  string(REGEX REPLACE "\n+$" "" file_text "${file_text}")
  if(NOT file_text MATCHES "^untrusted comment: [^\n]*\n([^\n]+)$")
    set(${problem_var} "it does not hold the two lines of a key file (\"untrusted comment: ...\", then the key)"
      PARENT_SCOPE)
    return()
  endif()
  set(key_line "${CMAKE_MATCH_1}")
  talvio_base64_to_hex("${key_line}" key_hex problem)
  if(problem)
    set(${problem_var} "its key line is not Base64" PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${key_hex}" key_length)
  math(EXPR key_bytes "${key_length} / 2")
  if(NOT key_hex MATCHES "^4564")
    set(${problem_var} "its key line is not an Ed25519 key (it does not start with \"Ed\")" PARENT_SCOPE)
  elseif(NOT key_bytes EQUAL 42)
    set(${problem_var} "its key line holds ${key_bytes} bytes, not the 42 of an Ed25519 key with its id" PARENT_SCOPE)
  else()
    set(${problem_var} "" PARENT_SCOPE)
  endif()
endfunction()

# A build to hand out must carry the maker's key and address; a developer's
# build (the default) may keep the placeholder and then updates nothing.
option(TALVIO_RELEASE "A build to hand out: refuses the placeholder update key" OFF)
if(TALVIO_RELEASE AND TALVIO_UPDATE_PUBKEY STREQUAL TALVIO_UPDATE_PLACEHOLDER_PUBKEY)
  message(FATAL_ERROR "talvio: this release build still carries the placeholder update key. Give the maker's "
    "minisign public key as -DTALVIO_UPDATE_PUBKEY=<Base64 of the two-line .pub file> and the manifest's address "
    "as -DTALVIO_UPDATE_ENDPOINT=https://.../download/desktop/latest.json, or configure without TALVIO_RELEASE "
    "for a build that looks for no updates.")
endif()
if(TALVIO_RELEASE)
  talvio_check_minisign_public_key("${TALVIO_UPDATE_PUBKEY}" _key_problem)
  if(_key_problem)
    message(FATAL_ERROR "talvio: TALVIO_UPDATE_PUBKEY is not a minisign public key: ${_key_problem}. Give the "
      "Base64 of the two-line .pub file minisign -G wrote (base64 -w0 key.pub).")
  endif()
endif()
if(TALVIO_RELEASE AND NOT TALVIO_UPDATE_ENDPOINT MATCHES "^https://[^/:]")
  message(FATAL_ERROR "talvio: TALVIO_UPDATE_ENDPOINT must be the https address of the update manifest")
endif()

# Test builds of the program: the same program with a test signing key, a
# local test certificate authority and a local endpoint, made once per build
# folder; never part of the installed program.
option(TALVIO_BUILD_UPDATE_TEST "Build the update test programs (test key, test authority, local endpoint)" ON)
set(TALVIO_UPDATE_TEST_PORT "18443" CACHE STRING "The port of the local update server of the tests")
set(TALVIO_UPDATE_TEST_NEXT_VERSION "1.0.2" CACHE STRING "The version the test update brings")
