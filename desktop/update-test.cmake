# Test builds of the program for the update tests: a signing key and a
# certificate authority made once per build folder (in update-test/), a
# program of the running version and one of the next version that trust
# only that authority and that key, with the endpoint on 127.0.0.1.
set(TALVIO_UPDATE_TEST_DIR ${CMAKE_BINARY_DIR}/update-test)
file(MAKE_DIRECTORY ${TALVIO_UPDATE_TEST_DIR})
set(_t ${TALVIO_UPDATE_TEST_DIR})
if(NOT EXISTS ${_t}/minisign.pub)
  execute_process(COMMAND minisign -G -W -f -p ${_t}/minisign.pub -s ${_t}/minisign.key
    OUTPUT_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "talvio: could not make the update test key (is minisign installed?)")
  endif()
endif()
if(NOT EXISTS ${_t}/server.pem)
  file(WRITE ${_t}/server.ext "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
  foreach(step
      "req;-x509;-newkey;ec;-pkeyopt;ec_paramgen_curve:prime256v1;-nodes;-days;3650;-subj;/CN=Talvio update test CA;-addext;basicConstraints=critical,CA:TRUE;-keyout;${_t}/ca.key;-out;${_t}/ca.pem"
      "ecparam;-name;prime256v1;-genkey;-noout;-out;${_t}/server.key"
      "req;-new;-key;${_t}/server.key;-subj;/CN=127.0.0.1;-out;${_t}/server.csr"
      "x509;-req;-in;${_t}/server.csr;-CA;${_t}/ca.pem;-CAkey;${_t}/ca.key;-CAcreateserial;-days;3650;-extfile;${_t}/server.ext;-out;${_t}/server.pem")
    execute_process(COMMAND openssl ${step} OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "talvio: could not make the update test certificates (openssl ${step})")
    endif()
  endforeach()
endif()
file(READ ${_t}/minisign.pub _pub)
# The key file's Base64, as the release key is given.
string(HEX "${_pub}" _pub_hex)
talvio_hex_to_base64(${_pub_hex} TALVIO_UPDATE_TEST_PUBKEY)
set(TALVIO_UPDATE_TEST_ENDPOINT "https://127.0.0.1:${TALVIO_UPDATE_TEST_PORT}/download/desktop/latest.json")

talvio_build_settings(talvio-update-test-settings "${PROJECT_VERSION}" "${TALVIO_UPDATE_TEST_ENDPOINT}"
  "${TALVIO_UPDATE_TEST_PUBKEY}" "${_t}/ca.pem")
talvio_build_settings(talvio-update-test-next-settings "${TALVIO_UPDATE_TEST_NEXT_VERSION}"
  "${TALVIO_UPDATE_TEST_ENDPOINT}" "${TALVIO_UPDATE_TEST_PUBKEY}" "${_t}/ca.pem")
talvio_add_app(talvio-update-test talvio-update-test-settings)
talvio_add_app(talvio-update-test-next talvio-update-test-next-settings)

talvio_install_tree(talvio-update-test ${PROJECT_VERSION} update-test EXCLUDE_FROM_ALL)
talvio_update_archive(update-test-archive talvio-update-test-next
  ${_t}/talvio-${TALVIO_UPDATE_TEST_NEXT_VERSION}.tar.gz ON)
file(WRITE ${_t}/settings.json
  "{\"port\": ${TALVIO_UPDATE_TEST_PORT}, \"current\": \"${PROJECT_VERSION}\", \"next\": \"${TALVIO_UPDATE_TEST_NEXT_VERSION}\", \"platform\": \"linux-${CMAKE_SYSTEM_PROCESSOR}\"}\n")
