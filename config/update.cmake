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

# A build to hand out must carry the maker's key and address; a developer's
# build (the default) may keep the placeholder and then updates nothing.
option(TALVIO_RELEASE "A build to hand out: refuses the placeholder update key" OFF)
if(TALVIO_RELEASE AND TALVIO_UPDATE_PUBKEY STREQUAL TALVIO_UPDATE_PLACEHOLDER_PUBKEY)
  message(FATAL_ERROR "talvio: this release build still carries the placeholder update key. Give the maker's "
    "minisign public key as -DTALVIO_UPDATE_PUBKEY=<Base64 of the two-line .pub file> and the manifest's address "
    "as -DTALVIO_UPDATE_ENDPOINT=https://.../download/desktop/latest.json, or configure without TALVIO_RELEASE "
    "for a build that looks for no updates.")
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
