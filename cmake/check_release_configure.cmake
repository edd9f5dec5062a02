# ctest: a release configure (ORVID_TEST_BUILD=OFF) stops unless the real
# remote-desktop setup, the built-in server key and every publisher's pin are
# given, and goes through when they are. Configure only, in a scratch folder.
#   cmake -DSRC=<source> -DWORK=<scratch> -DROOT_CERT=<a certificate> -P check_release_configure.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/setup.exe "MZ")
set(_all
  -DORVID_RD_SETUP_EXE=${WORK}/setup.exe
  -DORVID_RD_SERVER_KEY=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
  -DORVID_CODESIGN_ROOT_CERT=${ROOT_CERT}
  -DORVID_RD_SIGNER_LEAF_SHA256=0000000000000000000000000000000000000000000000000000000000000001
  -DORVID_AVEST_SIGNER_ROOT_SHA256=0000000000000000000000000000000000000000000000000000000000000002)

function(configure name out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${WORK}/${name} -G Ninja -DORVID_TEST_BUILD=OFF -DORVID_UNITY=OFF
                          ${ARGN}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(${out_rc} ${_rc} PARENT_SCOPE)
  set(${out_text} "${_out}${_err}" PARENT_SCOPE)
endfunction()

configure(none rc text)
if(rc EQUAL 0)
  message(FATAL_ERROR "a release configured without any of its settings")
endif()
foreach(_want ORVID_RD_SETUP_EXE ORVID_RD_SERVER_KEY ORVID_CODESIGN_ROOT_CERT ORVID_RD_SIGNER_ROOT_CERT
              ORVID_AVEST_SIGNER_ROOT_CERT)
  string(FIND "${text}" "${_want}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "the refusal does not name ${_want}:\n${text}")
  endif()
endforeach()

# The crypto kits have a pin of their own: the agent's pin does not stand in for it.
set(_no_kit ${_all})
list(FILTER _no_kit EXCLUDE REGEX "^-DORVID_AVEST_SIGNER")
configure(nokit rc text ${_no_kit})
string(FIND "${text}" "ORVID_AVEST_SIGNER_ROOT_CERT" _at)
string(FIND "${text}" "ORVID_RD_SETUP_EXE" _other)
if(rc EQUAL 0 OR _at EQUAL -1 OR NOT _other EQUAL -1)
  message(FATAL_ERROR "a release without the kits' pin: expected a refusal naming that pin alone:\n${text}")
endif()

configure(all rc text ${_all})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a release with every setting did not configure:\n${text}")
endif()
file(REMOVE_RECURSE ${WORK})
