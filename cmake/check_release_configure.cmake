# ctest: a release configure (ORVID_TEST_BUILD=OFF) stops unless the real
# remote-desktop setup, the built-in server key and every publisher's pin are
# given, each pin set with the root certificate itself and the leaf (unless
# that root is declared the publisher's own and is no public one), and goes
# through when they are. Configure only, in a scratch folder.
#   cmake -DSRC=<source> -DWORK=<scratch> -DROOT_CERT=<a root certificate> [-DLEAF_CERT=<one it issued>]
#         -P check_release_configure.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/setup.exe "MZ")
# No public roots but those a case names.
file(WRITE ${WORK}/no-public-roots.pem "")
file(READ ${ROOT_CERT} _root_pem)
file(WRITE ${WORK}/public-roots.pem "${_root_pem}")
set(_leaf 0000000000000000000000000000000000000000000000000000000000000001)
set(_all
  -DORVID_PUBLIC_ROOTS=${WORK}/no-public-roots.pem
  -DORVID_RD_SETUP_EXE=${WORK}/setup.exe
  -DORVID_RD_SERVER_KEY=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
  -DORVID_CODESIGN_ROOT_CERT=${ROOT_CERT}
  -DORVID_CODESIGN_PRIVATE_ROOT=ON
  -DORVID_RD_SIGNER_ROOT_CERT=${ROOT_CERT}
  -DORVID_RD_SIGNER_LEAF_SHA256=${_leaf}
  -DORVID_AVEST_SIGNER_ROOT_CERT=${ROOT_CERT}
  -DORVID_AVEST_SIGNER_PRIVATE_ROOT=ON)

function(configure name out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${WORK}/${name} -G Ninja -DORVID_TEST_BUILD=OFF -DORVID_UNITY=OFF
                          ${ARGN}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(${out_rc} ${_rc} PARENT_SCOPE)
  set(${out_text} "${_out}${_err}" PARENT_SCOPE)
endfunction()

configure(none rc text -DORVID_PUBLIC_ROOTS=${WORK}/no-public-roots.pem)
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

# A case: the full settings with those matching `drop` removed and `args`
# added; the refusal must name `want` and no other setting.
function(refused name drop want)
  set(_args ${_all})
  if(drop)
    list(FILTER _args EXCLUDE REGEX "${drop}")
  endif()
  configure(${name} rc text ${_args} ${ARGN})
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")  # messages come wrapped
  string(FIND "${text}" "${want}" _at)
  string(FIND "${text}" "ORVID_RD_SETUP_EXE" _other)
  if(rc EQUAL 0 OR _at EQUAL -1 OR NOT _other EQUAL -1)
    message(FATAL_ERROR "${name}: expected a refusal naming ${want} alone:\n${text}")
  endif()
endfunction()

# The crypto kits have a pin of their own: the agent's pin does not stand in for it.
refused(nokit "^-DORVID_AVEST_SIGNER" "ORVID_AVEST_SIGNER_ROOT_CERT")
# Digests without the root certificate: the chain cannot be completed on a fresh PC.
file(SHA256 ${WORK}/setup.exe _any)
refused(roothash "^-DORVID_RD_SIGNER" "ORVID_RD_SIGNER_ROOT_CERT (the root certificate itself"
        -DORVID_RD_SIGNER_ROOT_SHA256=${_any})
refused(leafonly "^-DORVID_AVEST_SIGNER" "ORVID_AVEST_SIGNER_ROOT_CERT (the root certificate itself"
        -DORVID_AVEST_SIGNER_LEAF_SHA256=${_leaf})
refused(microsoft "" "ORVID_MS_SIGNER_ROOT_CERT (the root certificate itself"
        -DORVID_MS_SIGNER_ROOT_SHA256=${_any})
# A public root pinned alone, even declared private (it is found among the
# public roots); the same root with its leaf goes through (below).
refused(public "^-DORVID_PUBLIC_ROOTS" "ORVID_CODESIGN_PRIVATE_ROOT is wrong: the root is among ORVID_PUBLIC_ROOTS"
        -DORVID_PUBLIC_ROOTS=${WORK}/public-roots.pem)
# A root pinned alone that no list on this machine knows (a public authority
# trusted for code signing only is in no TLS bundle): without the declaration
# that it is the publisher's own, its leaf must be pinned.
refused(rootonly "^-DORVID_CODESIGN_PRIVATE_ROOT" "ORVID_CODESIGN_LEAF_SHA256 (the root is not declared")
# The Microsoft set follows the same rule.
refused(msrootonly "" "ORVID_MS_SIGNER_LEAF_SHA256 (the root is not declared"
        -DORVID_MS_SIGNER_ROOT_CERT=${ROOT_CERT})
# So does the set of the token driver's vendor.
refused(vendorrootonly "" "ORVID_KIT_VENDOR_SIGNER_LEAF_SHA256 (the root is not declared"
        -DORVID_KIT_VENDOR_SIGNER_ROOT_CERT=${ROOT_CERT})
# A certificate that is not a root: no chain ends at it.
if(LEAF_CERT)
  refused(notroot "^-DORVID_CODESIGN_ROOT_CERT" "is not a root (self-signed) certificate"
          -DORVID_CODESIGN_ROOT_CERT=${LEAF_CERT})
endif()

configure(all rc text ${_all})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a release with every setting did not configure:\n${text}")
endif()
set(_public ${_all})
list(FILTER _public EXCLUDE REGEX "^-DORVID_PUBLIC_ROOTS|_PRIVATE_ROOT=")
configure(publicleaf rc text ${_public} -DORVID_PUBLIC_ROOTS=${WORK}/public-roots.pem
          -DORVID_CODESIGN_LEAF_SHA256=${_leaf} -DORVID_AVEST_SIGNER_LEAF_SHA256=${_leaf}
          -DORVID_MS_SIGNER_ROOT_CERT=${ROOT_CERT} -DORVID_MS_SIGNER_LEAF_SHA256=${_leaf})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a release pinning a public root with its leaves did not configure:\n${text}")
endif()
file(REMOVE_RECURSE ${WORK})
