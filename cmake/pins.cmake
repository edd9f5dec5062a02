# Publishers whose code the agent runs: one pin set each (the agent's own
# releases, the remote-desktop setup, the crypto kits). A set is the root
# certificate (PEM or DER file) and/or the SHA-256 of the root and/or of the
# signing certificate; every pin given must match. Test builds pin the test
# signer (scripts/test-signer) for every publisher that has no pin of its own.

# The verifier completes a chain only with the roots the signature carries and
# the pinned root certificate (and, on Windows, the PC's root store, which is
# never updated from the network for it): a release pins each publisher's root
# certificate itself. A root that issues certificates to others vouches for
# every one of them, so a pin set must pin the publisher's signing certificate
# too, unless its root is declared the publisher's own private authority
# (<PREFIX>_PRIVATE_ROOT). No list on the build machine tells every public
# code-signing root (the TLS bundle lacks those trusted for code signing
# alone): a root not declared private counts as public. One found among
# ORVID_PUBLIC_ROOTS is public whatever is declared.
if(EXISTS /etc/ssl/certs/ca-certificates.crt)
  set(_def_public_roots /etc/ssl/certs/ca-certificates.crt)
else()
  set(_def_public_roots "")
endif()
set(ORVID_PUBLIC_ROOTS "${_def_public_roots}" CACHE STRING
    "PEM bundles (a list) of publicly trusted roots, code-signing ones included where the builder has them; a root among them is never taken as a publisher's private root")

# orvid_pin_set(<PREFIX> <doc> [NO_TEST_DEFAULT]): reads <PREFIX>_ROOT_CERT,
# <PREFIX>_ROOT_SHA256 and <PREFIX>_LEAF_SHA256 and sets <PREFIX>_ROOT_DER_HEX,
# <PREFIX>_ROOT_SHA256_LC, <PREFIX>_LEAF_SHA256_LC, <PREFIX>_PINNED (TRUE when
# any pin is given), <PREFIX>_HAS_ROOT_CERT and <PREFIX>_ROOT_PUBLIC (the root
# certificate is one of ORVID_PUBLIC_ROOTS); reads <PREFIX>_PRIVATE_ROOT.
# NO_TEST_DEFAULT: test builds leave the set empty instead of pinning the test
# signer.
function(orvid_pin_set prefix doc)
  cmake_parse_arguments(PIN "NO_TEST_DEFAULT" "" "" ${ARGN})
  set(${prefix}_ROOT_CERT "" CACHE FILEPATH "${doc}: root certificate (PEM or DER) that its code must chain to")
  set(${prefix}_ROOT_SHA256 "" CACHE STRING "${doc}: SHA-256 (hex) of the root certificate")
  set(${prefix}_LEAF_SHA256 "" CACHE STRING "${doc}: SHA-256 (hex) of the signing certificate (up to 4, separated by commas: any of them)")
  option(${prefix}_PRIVATE_ROOT "${doc}: the root is the publisher's own authority, issuing no one else's code-signing certificates (its root pinned alone is then enough)" OFF)
  set(_cert "${${prefix}_ROOT_CERT}")
  set(_root "${${prefix}_ROOT_SHA256}")
  set(_leaf "${${prefix}_LEAF_SHA256}")
  if(_cert STREQUAL "" AND _root STREQUAL "" AND _leaf STREQUAL "" AND ORVID_TEST_SIGNER_DIR
     AND NOT PIN_NO_TEST_DEFAULT)
    set(_cert ${ORVID_TEST_SIGNER_DIR}/root.crt)
  endif()
  # The leaf may be one of a few (a publisher signing with two certificates).
  string(REPLACE "," ";" _leaves "${_leaf}")
  list(LENGTH _leaves _nleaves)
  if(_nleaves GREATER 4)
    message(FATAL_ERROR "${prefix}: at most 4 leaf pins, ${_nleaves} given")
  endif()
  foreach(_h IN LISTS _root _leaves)
    if(NOT "${_h}" MATCHES "^[0-9a-fA-F]+$")
      message(FATAL_ERROR "${prefix}: \"${_h}\" is not a SHA-256 in hex")
    endif()
    string(LENGTH "${_h}" _n)
    if(NOT _n EQUAL 64)
      message(FATAL_ERROR "${prefix}: a SHA-256 has 64 hex digits, \"${_h}\" has ${_n}")
    endif()
  endforeach()
  list(JOIN _leaves "," _leaf)
  set(_der_hex "")
  if(NOT _cert STREQUAL "")
    set(_der ${ORVID_GENERATED_DIR}/${prefix}_root.der)
    execute_process(COMMAND openssl x509 -in ${_cert} -outform DER -out ${_der} RESULT_VARIABLE _rc ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      execute_process(COMMAND openssl x509 -inform DER -in ${_cert} -outform DER -out ${_der} RESULT_VARIABLE _rc
                      ERROR_QUIET)
    endif()
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "${prefix}_ROOT_CERT: ${_cert} is not a certificate")
    endif()
    # A chain ends only at a self-signed certificate.
    set(_pem_file ${ORVID_GENERATED_DIR}/${prefix}_root.pem)
    execute_process(COMMAND openssl x509 -inform DER -in ${_der} -outform PEM -out ${_pem_file})
    execute_process(COMMAND openssl verify -check_ss_sig -CAfile ${_pem_file} ${_pem_file}
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND openssl x509 -inform DER -in ${_der} -noout -subject -nameopt RFC2253
                    OUTPUT_VARIABLE _subject OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND openssl x509 -inform DER -in ${_der} -noout -issuer -nameopt RFC2253
                    OUTPUT_VARIABLE _issuer OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE "^subject=" "" _subject "${_subject}")
    string(REGEX REPLACE "^issuer=" "" _issuer "${_issuer}")
    if(NOT _rc EQUAL 0 OR NOT _subject STREQUAL _issuer)
      message(FATAL_ERROR "${prefix}_ROOT_CERT: ${_cert} is not a root (self-signed) certificate; "
                          "its issuer is ${_issuer}")
    endif()
    set(_public FALSE)
    file(READ ${_pem_file} _pem)
    string(REGEX REPLACE "[\r\n]" "" _pem "${_pem}")
    string(REPLACE "-----BEGIN CERTIFICATE-----" "" _pem "${_pem}")
    string(REPLACE "-----END CERTIFICATE-----" "" _pem "${_pem}")
    foreach(_list IN LISTS ORVID_PUBLIC_ROOTS)
      if(NOT EXISTS "${_list}")
        message(FATAL_ERROR "ORVID_PUBLIC_ROOTS: ${_list} does not exist")
      endif()
      file(READ "${_list}" _bundle)
      string(REGEX REPLACE "[\r\n]" "" _bundle "${_bundle}")
      string(FIND "${_bundle}" "${_pem}" _at)
      if(NOT _at EQUAL -1)
        set(_public TRUE)
      endif()
    endforeach()
    file(READ ${_der} _der_hex HEX)
    file(SHA256 ${_der} _der_sha)
    if(_root STREQUAL "")
      set(_root ${_der_sha})
    else()
      string(TOLOWER "${_root}" _root)
      if(NOT _root STREQUAL _der_sha)
        message(FATAL_ERROR "${prefix}: ROOT_SHA256 is not the SHA-256 of ROOT_CERT (${_der_sha})")
      endif()
    endif()
  endif()
  string(TOLOWER "${_root}" _root)
  string(TOLOWER "${_leaf}" _leaf)
  set(${prefix}_ROOT_DER_HEX "${_der_hex}" PARENT_SCOPE)
  if(_cert STREQUAL "")
    set(${prefix}_HAS_ROOT_CERT FALSE PARENT_SCOPE)
    set(${prefix}_ROOT_PUBLIC FALSE PARENT_SCOPE)
  else()
    set(${prefix}_HAS_ROOT_CERT TRUE PARENT_SCOPE)
    set(${prefix}_ROOT_PUBLIC ${_public} PARENT_SCOPE)
  endif()
  set(${prefix}_ROOT_SHA256_LC "${_root}" PARENT_SCOPE)
  set(${prefix}_LEAF_SHA256_LC "${_leaf}" PARENT_SCOPE)
  if(_root STREQUAL "" AND _leaf STREQUAL "")
    set(${prefix}_PINNED FALSE PARENT_SCOPE)
  else()
    set(${prefix}_PINNED TRUE PARENT_SCOPE)
  endif()
endfunction()

# A release carries real code only: the remote-desktop setup itself, the
# built-in server key and a pin for every publisher. Each is given at
# configure time by whoever builds the release.
function(orvid_check_release)
  set(_missing "")
  if(NOT ORVID_RD_SETUP_EXE)
    list(APPEND _missing "ORVID_RD_SETUP_EXE (the real remote-desktop setup; without it the test fake would be carried)")
  elseif(NOT EXISTS "${ORVID_RD_SETUP_EXE}")
    list(APPEND _missing "ORVID_RD_SETUP_EXE: ${ORVID_RD_SETUP_EXE} does not exist")
  endif()
  string(LENGTH "${ORVID_RD_SERVER_KEY}" _klen)
  if(NOT _klen EQUAL 44)
    list(APPEND _missing "ORVID_RD_SERVER_KEY (the built-in server public key, base64 of 32 bytes, 44 characters)")
  endif()
  foreach(_set IN ITEMS ORVID_CODESIGN ORVID_RD_SIGNER ORVID_AVEST_SIGNER ORVID_MS_SIGNER ORVID_KIT_VENDOR_SIGNER)
    if(NOT ${_set}_PINNED)
      # the kit's second publishers are optional: unpinned, none of their files is accepted
      if(NOT _set MATCHES "^ORVID_(MS|KIT_VENDOR)_SIGNER$")
        list(APPEND _missing "${_set}_ROOT_CERT, ${_set}_ROOT_SHA256 or ${_set}_LEAF_SHA256 (the publisher's pin)")
      endif()
    elseif(NOT ${_set}_HAS_ROOT_CERT)
      list(APPEND _missing "${_set}_ROOT_CERT (the root certificate itself: with a digest alone the chain "
                           "cannot be completed on a PC whose store lacks that root)")
    elseif(${_set}_ROOT_PUBLIC AND ${_set}_PRIVATE_ROOT)
      list(APPEND _missing "${_set}_PRIVATE_ROOT is wrong: the root is among ORVID_PUBLIC_ROOTS, a public "
                           "authority, not the publisher's own: pin ${_set}_LEAF_SHA256 instead")
    elseif(${_set}_LEAF_SHA256_LC STREQUAL "" AND NOT ${_set}_PRIVATE_ROOT)
      list(APPEND _missing "${_set}_LEAF_SHA256 (the root is not declared the publisher's own "
                           "(${_set}_PRIVATE_ROOT): pinned alone, a public authority accepts every certificate it issued)")
    endif()
  endforeach()
  if(_missing)
    list(JOIN _missing "\n  " _text)
    message(FATAL_ERROR "A release build needs settings that are not given:\n  ${_text}")
  endif()
endfunction()
